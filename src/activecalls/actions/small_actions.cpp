#include "activecalls/actions/small_actions.hpp"

#include <string>

#include <fmt/format.h>

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/ami/command_queue.hpp"

namespace quodex::actions {

using ami::AmiAction;

void actionGetVar(ami::AmiCommandQueue& q, std::string_view channel, std::string_view variable) {
    AmiAction a;
    a.Set("Action", "Getvar").Set("Channel", channel).Set("Variable", variable).Set("ActionID", channel);
    q.RunAMICommand(a);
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
