/*
 * Feeds conference joins, leaves and state changes to the segment list. MeetMe events go through
 * unchanged, while ConfBridge events are first rewritten into MeetMe headers. The ConfBridge path
 * also notes the room on the channel record at a join, clears it at a leave, and keeps a join
 * counter per room until no segment names that room.
 */
#include "activecalls/events/segment_handlers.hpp"

#include "activecalls/actions/conference_actions.hpp"
#include "activecalls/actions/hangup_channel.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/updates/update_publisher.hpp"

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
        // The first join inserts 0 and gets "1", the next gets "2". A leave does not lower the
        // counter, so a number is not handed out twice while the room's entry exists.
        join.Set("Usernum", std::to_string(++it->second));
    }
    return join;
}

void SegmentHandlers::ForgetEmptyRoom(const std::string& room) {
    // One segment still naming the room keeps the counter; once it is erased, the next join starts
    // at 1 again.
    for (const auto& seg : ctx_.model.segments)
        if (seg && seg->MeetmeRoom == room) return;
    conference_members_.erase(room);
}

Error SegmentHandlers::processMeetmeJoin(const ami::AmiStruct& m) {
    model::CallModel& mdl = ctx_.model;
    if (!IsConfbridge(m)) return mdl.segments.processMeetmeJoin(m, mdl.CurrentChannels);
    auto channel = mdl.CurrentChannels.FindChannel(m.ChannelNameView());
    // A channel the model does not track is no error here: the join still goes to the segment
    // list.
    if (channel.ok()) channel.value->Set(actions::kConfBridgeRoom, m.Get("Conference"));
    return mdl.segments.processMeetmeJoin(AsMeetmeJoin(m), mdl.CurrentChannels);
}

Error SegmentHandlers::processMeetmeLeave(const ami::AmiStruct& m) {
    model::CallModel& mdl = ctx_.model;
    auto hangup = [this](const model::SegmentPtr& seg) { return actions::actionHangupChannel(ctx_.commands, seg); };
    if (!IsConfbridge(m)) return mdl.segments.processMeetmeLeave(m, mdl.CurrentChannels, mdl.calls, hangup);

    ami::AmiStruct leave = m;
    std::string room = m.Get("Conference");
    leave.Set("Meetme", room);
    auto found = mdl.CurrentChannels.FindChannel(m.ChannelNameView());
    model::ChannelPtr channel = found.ok() ? found.value : nullptr;
    // Either mark on the channel record is enough; a leave of an untracked channel counts as an
    // ordinary one.
    bool unjoin = channel && (!channel->Get(actions::kUnjoinOwnOf).empty() ||
                              !channel->Get(actions::kUnjoinFarOf).empty());
    // A leg an unjoin takes out leaves as MeetMe reports a member the Bridge action takes out:
    // the room's owner stays.
    if (unjoin) leave.Set("Channel", "Bridge/" + m.GetChannelName());
    if (channel) channel->Set(actions::kConfBridgeRoom, std::string());
    // The error is held back until the end, so the room counter and a pending unjoin are dealt
    // with even when the segment list reports a failure.
    Error err = mdl.segments.processMeetmeLeave(leave, mdl.CurrentChannels, mdl.calls, hangup);
    // Must follow the leave above: before it, the leaving member's own segment may still name the
    // room.
    ForgetEmptyRoom(room);
    if (unjoin) (void)actions::CompleteConfBridgeUnjoin(ctx_.commands, ctx_.updates, mdl.CurrentChannels, channel);
    return err;
}

Error SegmentHandlers::UpdateSegmentState(const ami::AmiStruct& m) {
    model::CallModel& mdl = ctx_.model;
    return mdl.segments.UpdateSegmentState(m, mdl.CurrentChannels, mdl.calls, ctx_.push);
}

}  // namespace quodex::events
