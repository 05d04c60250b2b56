/*
 * Checks an AMI account's write permissions by sending harmless actions and reading the answers.
 * Send walks the table from Probes() and tags each action with the common ActionID prefix plus the
 * action's name. Take cuts that prefix off an incoming ActionID and looks the rest up in the same
 * table, so a new row is both sent and recognised without other changes. The action names must
 * stay unique, because they are the lookup key.
 */
#include "activecalls/ami/permission_probe.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace quodex::ami {
namespace {

// The value of header `name` in a raw message, without the blanks after the colon.
std::string_view HeaderValue(std::string_view message, std::string_view name) {
    // Names are compared case-sensitively and the first match wins. A missing header and an empty
    // one both give an empty view. The result points into the message and must not outlive it.
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::size_t end = message.find('\n', pos);
        if (end == std::string_view::npos) end = message.size();
        std::string_view line = message.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The size test comes first so that the index stays in range; the colon test stops a
        // longer header that merely begins with the name from matching.
        if (line.size() > name.size() && line[name.size()] == ':' && line.substr(0, name.size()) == name) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            return value;
        }
        pos = end + 1;
    }
    return {};
}

}  // namespace

const std::vector<PermissionProbe::Probe>& PermissionProbe::Probes() {
    static const std::vector<Probe> probes = {
        {"call", "Atxfer", "hold, transfer, conference and DTMF"},
        {"command", "Command", "reloading the softphone peers"},
        {"config", "ListCategories", "writing the softphone peer files"},
        {"system or reporting", "CoreSettings", "the link's keep-alive and reading the live channels"},
    };
    return probes;
}

PermissionProbe::PermissionProbe(Sender send) : send_(std::move(send)) {}

bool PermissionProbe::IsLoginSuccess(std::string_view message) {
    return HeaderValue(message, "ActionID") == "LOGIN" && HeaderValue(message, "Response") == "Success";
}

void PermissionProbe::Send() {
    for (const auto& p : Probes()) {
        // The first refusal ends the round, so later rows are not sent.
        if (!send_(fmt::format("Action: {}\r\nActionID: {}{}\r\n\r\n", p.action, kActionIdPrefix, p.action))) return;
    }
}

bool PermissionProbe::Take(std::string_view message) {
    std::string_view id = HeaderValue(message, "ActionID");
    bool denied = HeaderValue(message, "Response") == "Error" && HeaderValue(message, "Message") == "Permission denied";
    if (!id.starts_with(kActionIdPrefix)) {
        // Originate has a class of its own and no harmless probe; its refusal shows here.
        if (denied)
            denied_log_.Write(log::Severity::kError,
                              fmt::format("the exchange answered \"Permission denied\" to the action {}: the AMI account "
                                          "lacks a write permission (Originate needs \"originate\")",
                                          id.empty() ? std::string_view("without ActionID") : id));
        return false;
    }
    std::string_view action = id.substr(kActionIdPrefix.size());
    for (const auto& p : Probes()) {
        if (p.action != action) continue;
        // Success or a different error also counts as an answer, but nothing is logged for it.
        if (denied) {
            log::Err(fmt::format("the AMI account lacks the write permission \"{}\" ({} answered \"Permission denied\"); "
                                 "{} will fail until manager.conf grants it",
                                 p.klass, p.action, p.needed_for));
        }
        return true;
    }
    return false;
}

}  // namespace quodex::ami
