#pragma once
// After each login, one harmless action per write class the server's actions need: each names no
// channel or file, so an account that has the class gets an error about the missing header, and
// one that lacks it gets "Permission denied" - which the exchange otherwise says only when a
// user's hold or transfer fails, long after the cause.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace quodex::ami {

class PermissionProbe {
  public:
    struct Probe {
        std::string_view klass;     // as manager.conf's write= names it
        std::string_view action;    // allowed by that class (CoreSettings: by either of two), changes nothing
        std::string_view needed_for;
    };
    static const std::vector<Probe>& Probes();
    static constexpr std::string_view kActionIdPrefix = "Quodex-Probe-";

    // `send` queues one action text and never waits; false when it was refused.
    using Sender = std::function<bool(std::string text)>;
    explicit PermissionProbe(Sender send);

    // True for the exchange's acceptance of our login.
    static bool IsLoginSuccess(std::string_view message);
    // Queues the probes.
    void Send();
    // True when `message` answers a probe: it is ours alone, and a "Permission denied" is logged.
    // A "Permission denied" to any other action is logged too (at most one line per interval).
    bool Take(std::string_view message);

  private:
    Sender send_;
    log::Throttle denied_log_;
};

}  // namespace quodex::ami
