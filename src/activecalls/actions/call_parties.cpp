/*
 * Splits a call into the user's side and the far side by comparing extensions, and reads the
 * channel, its name and its state with checks for null.
 */
#include "activecalls/actions/call_parties.hpp"

namespace quodex::actions {

CallParties PartiesOf(const model::KivoCall& call, std::string_view user_extension) {
    CallParties p;
    const auto& calling = call.CallingParty;
    const auto& called = call.CalledParty;
    // Tested first, so when both parties have the user's extension, only user_calls is set.
    if (calling && calling->Extension == user_extension) {
        p.own = calling;
        p.far = called;
        p.user_calls = true;
    } else if (called && called->Extension == user_extension) {
        p.own = called;
        p.far = calling;
        p.user_called = true;
    }
    return p;
}

model::ChannelPtr ChannelOf(const model::SegmentPtr& seg) { return seg ? seg->Channel : nullptr; }

std::string ChannelNameOf(const model::SegmentPtr& seg) { return std::string(model::ChannelName(ChannelOf(seg))); }

std::string StateOf(const model::ChannelPtr& ch) { return std::string(ch ? ch->Get("state") : std::string_view()); }

}  // namespace quodex::actions
