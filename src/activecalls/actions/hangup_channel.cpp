/*
 * Queues a Hangup for one channel: the overloads reduce their argument to a channel name, and the
 * string_view one builds the command.
 */
#include "activecalls/actions/hangup_channel.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/ami/command_queue.hpp"

namespace quodex::actions {

// Gives a literal nullptr its own overload, as it would otherwise convert equally well to either
// pointer type.
Error actionHangupChannel(ami::AmiCommandQueue&, std::nullptr_t) {
    return Error::New("(actionHangupChannel) No Channel found");
}

Error actionHangupChannel(ami::AmiCommandQueue& q, const model::ChannelPtr& channel) {
    return actionHangupChannel(q, std::string_view(model::ChannelName(channel)));
}

Error actionHangupChannel(ami::AmiCommandQueue& q, const model::SegmentPtr& segment) {
    // The segment's JSON goes into the error to show which one had no channel.
    if (!segment || !segment->Channel)
        return Error::New(fmt::format("(actionHangupChannel) No Channel found in Segment {}",
                                      segment ? segment->MarshalJSON() : std::string("null")));
    return actionHangupChannel(q, std::string_view(model::ChannelName(segment->Channel)));
}

// An empty Error means the command was queued, not that the channel is gone. For "SIP/201-1" the
// ActionID is "Kivo-Hangup-SIP/201-1".
Error actionHangupChannel(ami::AmiCommandQueue& q, std::string_view name) {
    if (name.empty()) return Error::New(fmt::format("(actionHangupChannel) wrong input ch = {}", name));
    std::string action_id = "Kivo-Hangup-";
    action_id.append(name);
    ami::AmiAction a;
    a.Set("Action", "Hangup").Set("Channel", name).Set("ActionID", action_id);
    q.RunAMICommand(a);
    return {};
}

Error HangupChannelValue(ami::AmiCommandQueue& q, const model::ChannelValue& name) {
    // Any other kind of value is refused, not converted to text.
    if (const auto* text = std::get_if<std::string>(&name))
        return actionHangupChannel(q, std::string_view(*text));
    return Error::New("(actionHangupChannel) undefined type");
}

}  // namespace quodex::actions
