/*
 * Joins two channels with an Asterisk Bridge action. Each end may be given as a channel, a call
 * segment or a plain name; ResolveEnd turns it into a channel name by visiting the variant, and
 * the first end that fails decides the error. The action goes to the queue only when both names
 * are non-empty.
 */
#include "activecalls/actions/complete_call_switch.hpp"

#include <fmt/format.h>

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/ami/event_targets.hpp"

namespace quodex::actions {
namespace {

// The channel name behind one end; `position` (1 or 2) names the end in the error.
Result<std::string> ResolveEnd(const BridgeEnd& end, int position) {
    // One overload for each kind of end; std::visit does not compile if a kind added to BridgeEnd
    // has none, so extend this struct along with it.
    struct Visitor {
        int position;
        Result<std::string> operator()(std::monostate) const {
            return Error::New("(actionCompleteCallSwitch) No Channel found");
        }
        Result<std::string> operator()(const model::ChannelPtr& channel) const {
            if (!channel)
                return Error::New(fmt::format("(actionCompleteCallSwitch) No Channel found in Channel{} {}",
                                              position, "null"));
            return std::string(channel->Get("Channel"));
        }
        Result<std::string> operator()(const model::SegmentPtr& segment) const {
            if (!segment || !segment->Channel)
                return Error::New(fmt::format("(actionCompleteCallSwitch) No Channel found in Segment{} {}",
                                              position,
                                              segment ? segment->MarshalJSON() : std::string("null")));
            return std::string(segment->Channel->Get("Channel"));
        }
        Result<std::string> operator()(const model::ChannelValue& value) const {
            // A ChannelValue is accepted only when it holds a string; its other types give an
            // error.
            if (const auto* text = std::get_if<std::string>(&value)) return *text;
            return Error::New("(actionCompleteCallSwitch) undefined type");
        }
    };
    return std::visit(Visitor{position}, end.ref());
}

}  // namespace

Error actionCompleteCallSwitch(ami::AmiCommandQueue& q, ami::UpdateSink* debug, bool asterisk6,
                               const BridgeEnd& first, const BridgeEnd& second) {
    auto ch1 = ResolveEnd(first, 1);
    if (ch1.err) return ch1.err;
    auto ch2 = ResolveEnd(second, 2);
    if (ch2.err) return ch2.err;
    // An end can resolve without an error and still be empty, as with an empty text value, so the
    // names are checked again here.
    if (ch1.value.empty() || ch2.value.empty())
        return Error::New(
            fmt::format("(actionCompleteCallSwitch) wrong input ch1 = {} , ch2 = {} ", ch1.value, ch2.value));

    if (debug)
        debug->SendDebugMessage(
            fmt::format("(actionCompleteCallSwitch) Channel1: {} ||| Channel2: {}", ch1.value, ch2.value));

    ami::AmiAction bridge;
    bridge.Set("Action", "Bridge").Set("Channel1", ch1.value).Set("Channel2", ch2.value);
    // Asterisk 6 bridges refuse the Tone option.
    if (!asterisk6) bridge.Set("Tone", "Yes");
    bridge.Set("ActionID", "Complete-CallSwitch-Transfer");
    // The empty error returned next means the action was handed to q, not that Asterisk has joined
    // the channels.
    q.RunAMICommand(bridge);
    return {};
}

}  // namespace quodex::actions
