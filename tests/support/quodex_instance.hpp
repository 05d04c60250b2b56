#pragma once
// The real quodex program with its portal folder, users file and configuration, logged in to an
// exchange simulator whose users are the users of the server. For end-to-end tests over the
// WebSocket endpoint: they log users in, send requests, read the call list and look at what the
// exchange received and did.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simulator.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace quodex::testing {

// One user, known to the exchange and to the server's users file alike.
struct QuodexUser {
    amisim::PbxUser exchange;  // extension, context, name, devices
    std::string password;      // portal password
    std::string terminal;      // the users file's Terminal; empty: none
};

// 201 Alice, 202 Bob and 203 Carol in from-internal, with desk phones SIP/201.. and mobile numbers
// 0170000201.. reached through the trunk; passwords pw1, pw2, pw3.
std::vector<QuodexUser> StandardUsers();

struct QuodexOptions {
    std::vector<QuodexUser> users = StandardUsers();
    // How the exchange behaves (dialect, answer delay, outcomes); its users are replaced by `users`.
    amisim::PbxOptions exchange;
    // The body of the [WebSocket] section.
    std::string websocket = "Debug = 1\n";
    // Written at the top of that section: the tests' clients say they come from pbx.example, and
    // logged-in users on this host may open debug consoles.
    std::string websocket_access = "AllowedOrigins = http://pbx.example\nDebugConsoleAddresses = 127.0.0.1\n";
    // Extra lines of the [Quodex] section, e.g. "Asterisk6 = yes\n".
    std::string quodex;
    // Extra lines of the [AMI] section, e.g. "WatchdogInterval = 100\n".
    std::string ami;
    // Further sections, written at the end of the file, e.g. "[Push]\nApnsHost = localhost\n".
    std::string sections;
    // Raw AMI messages go to the debug consoles.
    bool ami_debug = true;
    // The manager account's write classes; empty: every class.
    std::vector<std::string> write_classes;
};

class QuodexInstance {
  public:
    // Starts the simulator and the program and waits until the program's AMI link is settled.
    explicit QuodexInstance(QuodexOptions options = {});
    // The program must have survived whatever the test did (a sanitizer stops it on a finding).
    ~QuodexInstance();
    QuodexInstance(const QuodexInstance&) = delete;
    QuodexInstance& operator=(const QuodexInstance&) = delete;

    amisim::Simulator& sim() { return *sim_; }
    amisim::Pbx& exchange() { return sim_->Exchange(); }
    ChildProcess& process() { return *process_; }

    // A logged-in connection on `route`; its first message (the call list) is read, checked and
    // handed out through `first` when given.
    std::unique_ptr<WsClient> Connect(const std::string& user, const std::string& password,
                                      const std::string& route = "/socket", std::string* first = nullptr);
    // The same for one of the configured users, with its password.
    std::unique_ptr<WsClient> Login(const std::string& extension, const std::string& route = "/socket",
                                    std::string* first = nullptr);

    std::vector<amisim::RecordedAction> ActionsNamed(const std::string& name) const;
    // Until the simulator has received at least `n` actions of that name.
    bool WaitForAction(const std::string& name, std::size_t n = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

    TempDir dir;
    std::string users;  // path of the users file
    uint16_t port = 0;  // HTTP and WebSocket

  private:
    QuodexOptions options_;
    std::unique_ptr<amisim::Simulator> sim_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quodex::testing
