#pragma once
// A throw-away MariaDB server for tests: its own data folder, its own port on 127.0.0.1, no
// grant checks. Started by the test, killed when the object goes away.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quodex::testing {

class MariadbServer {
  public:
    MariadbServer();
    ~MariadbServer();
    MariadbServer(const MariadbServer&) = delete;
    MariadbServer& operator=(const MariadbServer&) = delete;

    // Empty when the server runs and takes connections; otherwise what went wrong.
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }

    // Runs one statement as root; the rows of a query, each value as text ("NULL" for NULL).
    // A failure adds a test failure and gives no rows.
    std::vector<std::vector<std::string>> Query(const std::string& sql, const std::string& database = "");

    // The server goes down (killed, as a crash would) and comes back on the same port and data.
    void Kill();
    bool Restart();

  private:
    bool Launch();

    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> server_;
    std::string error_;
};

}  // namespace quodex::testing
