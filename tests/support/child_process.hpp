#pragma once
// A program run by a test: its standard output and error go to files that the test can read
// while it runs. The process is killed when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quodex::testing {

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until standard error holds `text` (true), or the process ends or time runs out (false).
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The exit status, once the process has ended within `timeout`; -1 for a signal.
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool Running();
    void Kill();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

}  // namespace quodex::testing
