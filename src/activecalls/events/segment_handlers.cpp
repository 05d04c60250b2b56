#include "activecalls/events/segment_handlers.hpp"

#include <string>

#include "activecalls/actions/hangup_channel.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/model/call_model.hpp"

namespace quodex::events {

namespace {

// A room joined shows in the call list, but changes no channel: on Asterisk 12 and later no other
// event of the channel may follow to tell the clients, so the join counts as a change of the
// channel itself.
void CountAsChannelChange(const model::Channels& channels, const std::string& name) {
    if (auto found = channels.FindChannel(name); found.ok()) found.value->Inc();
}

}  // namespace

Error SegmentHandlers::processMeetmeJoin(const ami::AmiStruct& m) {
    Error err = ctx_.model.segments.processMeetmeJoin(m, ctx_.model.CurrentChannels);
    if (!err) CountAsChannelChange(ctx_.model.CurrentChannels, m.GetChannelName());
    return err;
}

Error SegmentHandlers::processMeetmeLeave(const ami::AmiStruct& m) {
    model::CallModel& mdl = ctx_.model;
    return mdl.segments.processMeetmeLeave(
        m, mdl.CurrentChannels, mdl.calls,
        [this](const model::SegmentPtr& seg) { return actions::actionHangupChannel(ctx_.commands, seg); });
}

Error SegmentHandlers::UpdateSegmentState(const ami::AmiStruct& m) {
    model::CallModel& mdl = ctx_.model;
    return mdl.segments.UpdateSegmentState(m, mdl.CurrentChannels, mdl.calls, ctx_.push);
}

}  // namespace quodex::events
