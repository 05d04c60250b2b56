#pragma once
// Builders of single AMI actions that other handlers need; each queues its action and returns.
#include <string_view>

#include "util/error.hpp"

namespace quodex::ami {
class AmiCommandQueue;
}

namespace quodex::actions {

// Answers come back with Variable/Value headers and the channel name as ActionID.
void actionGetVar(ami::AmiCommandQueue& q, std::string_view channel, std::string_view variable);
void actionCoreStatus(ami::AmiCommandQueue& q);
void actionCommand(ami::AmiCommandQueue& q, std::string_view command);
// Recording moves with a call onto its new channel: stop on the old one, then append on the new.
// Nothing is sent for a call that has no recording file (the error says so).
Error actionMixMonitorStart(ami::AmiCommandQueue& q, std::string_view channel, std::string_view file_name);
void actionMixMonitorStop(ami::AmiCommandQueue& q, std::string_view channel);

}  // namespace quodex::actions
