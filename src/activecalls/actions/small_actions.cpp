#include "activecalls/actions/small_actions.hpp"

#include <string>

#include <fmt/format.h>

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/ami/command_queue.hpp"

namespace quodex::actions {

using ami::AmiAction;

// Every new channel asks for a variable, so the text is written straight into one buffer: the
// same text an AmiAction of these four headers gives, without its vector of header copies.
void actionGetVar(ami::AmiCommandQueue& q, std::string_view channel, std::string_view variable) {
    constexpr std::string_view kHead = "Action: Getvar\r\nChannel: ";
    constexpr std::string_view kVariable = "\r\nVariable: ";
    constexpr std::string_view kActionId = "\r\nActionID: ";
    constexpr std::string_view kEnd = "\r\n\r\n";
    std::string text;
    text.reserve(kHead.size() + kVariable.size() + kActionId.size() + kEnd.size() + 2 * channel.size() +
                 variable.size());
    text.append(kHead);
    ami::AppendHeaderText(text, channel);
    text.append(kVariable);
    ami::AppendHeaderText(text, variable);
    text.append(kActionId);
    ami::AppendHeaderText(text, channel);
    text.append(kEnd);
    (void)q.Push(text);
}

void actionCoreStatus(ami::AmiCommandQueue& q) { q.RunAMICommand(AmiAction{{"Action", "CoreStatus"}}); }

void actionCommand(ami::AmiCommandQueue& q, std::string_view command) {
    AmiAction a;
    a.Set("Action", "Command").Set("Command", command);
    q.RunAMICommand(a);
}

Error actionMixMonitorStart(ami::AmiCommandQueue& q, std::string_view channel, std::string_view file_name) {
    // MixMonitor refuses to start without a file ("MixMonitor requires an argument"): a call that
    // was never recorded has nothing to continue on its new leg.
    if (file_name.empty()) return Error::New(fmt::format("(actionMixMonitorStart) no recording file for {}", channel));
    std::string command = "mixmonitor start ";
    command.append(channel).append(" ").append(file_name).append(",ba");
    actionCommand(q, command);
    return {};
}

void actionMixMonitorStop(ami::AmiCommandQueue& q, std::string_view channel) {
    std::string command = "mixmonitor stop ";
    command.append(channel);
    actionCommand(q, command);
}

}  // namespace quodex::actions
