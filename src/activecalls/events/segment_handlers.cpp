#include "activecalls/events/segment_handlers.hpp"

#include "activecalls/actions/hangup_channel.hpp"
#include "activecalls/model/call_model.hpp"

namespace quodex::events {

namespace {

bool IsConfbridge(const ami::AmiStruct& m) { return m.View("Event").starts_with("Confbridge"); }

}  // namespace

ami::AmiStruct SegmentHandlers::AsMeetmeJoin(const ami::AmiStruct& m) {
    ami::AmiStruct join = m;
    std::string room = m.Get("Conference");
    join.Set("Meetme", room);
    if (!m.IsDefined("Usernum")) {
        auto it = conference_members_.try_emplace(std::move(room), 0).first;
        join.Set("Usernum", std::to_string(++it->second));
    }
    return join;
}

void SegmentHandlers::ForgetEmptyRoom(const std::string& room) {
    for (const auto& seg : ctx_.model.segments)
        if (seg && seg->MeetmeRoom == room) return;
    conference_members_.erase(room);
}

Error SegmentHandlers::processMeetmeJoin(const ami::AmiStruct& m) {
    model::CallModel& mdl = ctx_.model;
    if (!IsConfbridge(m)) return mdl.segments.processMeetmeJoin(m, mdl.CurrentChannels);
    return mdl.segments.processMeetmeJoin(AsMeetmeJoin(m), mdl.CurrentChannels);
}

Error SegmentHandlers::processMeetmeLeave(const ami::AmiStruct& m) {
    model::CallModel& mdl = ctx_.model;
    auto hangup = [this](const model::SegmentPtr& seg) { return actions::actionHangupChannel(ctx_.commands, seg); };
    if (!IsConfbridge(m)) return mdl.segments.processMeetmeLeave(m, mdl.CurrentChannels, mdl.calls, hangup);
    ami::AmiStruct leave = m;
    std::string room = m.Get("Conference");
    leave.Set("Meetme", room);
    Error err = mdl.segments.processMeetmeLeave(leave, mdl.CurrentChannels, mdl.calls, hangup);
    ForgetEmptyRoom(room);
    return err;
}

Error SegmentHandlers::UpdateSegmentState(const ami::AmiStruct& m) {
    model::CallModel& mdl = ctx_.model;
    return mdl.segments.UpdateSegmentState(m, mdl.CurrentChannels, mdl.calls, ctx_.push);
}

}  // namespace quodex::events
