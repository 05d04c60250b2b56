/*
 * Reduces one or two channel designations to names and queues a single AMI Redirect for them.
 * ResolveName turns each HoldChannelArg into a name or an error, RedirectToHold builds the headers
 * of the first leg, and actionHoldChannel appends the Extra headers of the second. A returned
 * error means that nothing was queued; an empty one says only that the action went to the queue,
 * not that the exchange carried it out.
 */
#include "activecalls/actions/hold_channel.hpp"

#include <fmt/format.h>

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/ami/command_queue.hpp"

namespace quodex::actions {
namespace {

Result<std::string> ResolveName(const HoldChannelArg& arg) {
    struct Visitor {
        Result<std::string> operator()(std::monostate) const {
            return Error::New("(actionHoldChannel) No Channel found");
        }
        Result<std::string> operator()(const model::ChannelPtr& channel) const {
            return std::string(model::ChannelName(channel));
        }
        Result<std::string> operator()(const model::SegmentPtr& segment) const {
            // A null segment and a segment without a channel fail alike, but only the second can
            // be marshalled into the error text.
            if (!segment || !segment->Channel)
                return Error::New(fmt::format("(actionHoldChannel) No Channel found in Segment {}",
                                              segment ? segment->MarshalJSON() : std::string("null")));
            return std::string(model::ChannelName(segment->Channel));
        }
        Result<std::string> operator()(const model::ChannelValue& value) const {
            // An empty text still counts as resolved here, which is why actionHoldChannel tests
            // the name again.
            if (const auto* text = std::get_if<std::string>(&value)) return *text;
            return Error::New("(actionHoldChannel) undefined type");
        }
    };
    return std::visit(Visitor{}, arg.ref());
}

}  // namespace

ami::AmiAction RedirectToHold(const std::string& channel) {
    ami::AmiAction a;
    a.Set("Action", "Redirect")
        .Set("Channel", channel)
        .Set("Exten", "hold")
        .Set("Priority", "1")
        .Set("Context", "OnHold");
    return a;
}

Error actionHoldChannel(ami::AmiCommandQueue& q, const HoldChannelArg& target, const HoldChannelArg& extra) {
    auto name = ResolveName(target);
    if (name.err) return name.err;
    // The extra leg is a courtesy: whatever it fails on, the target is still held.
    const auto extra_name = ResolveName(extra);
    if (name.value.empty())
        return Error::New(fmt::format("(actionHoldChannel) wrong input ch = {}", name.value));

    ami::AmiAction a = RedirectToHold(name.value);
    // Both tests are needed: a nullptr extra resolves to an error, an empty text to an empty name.
    if (!extra_name.err && !extra_name.value.empty()) {
        a.Set("ExtraChannel", extra_name.value)
            .Set("ExtraExten", "Hangup")
            .Set("ExtraPriority", "1")
            .Set("ExtraContext", "Hangup");
    }
    a.Set("ActionID", "Kivo-Hold");
    q.RunAMICommand(a);
    return {};
}

}  // namespace quodex::actions
