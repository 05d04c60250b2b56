#include "activecalls/events/segment_handlers.hpp"

#include "activecalls/actions/hangup_channel.hpp"
#include "activecalls/model/call_model.hpp"

namespace quodex::events {

Error SegmentHandlers::processMeetmeJoin(const ami::AmiStruct& m) {
    return ctx_.model.segments.processMeetmeJoin(m, ctx_.model.CurrentChannels);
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
