#pragma once
// Routes the segment events of the dispatcher to the segment list, with the parts of the model
// and the hooks its operations need. The dispatcher calls these under the model lock. A room is a
// MeetMe room or, on exchanges without MeetMe, a ConfBridge conference: ConfbridgeJoin and
// ConfbridgeLeave come here as MeetmeJoin and MeetmeLeave do.
#include <functional>
#include <map>
#include <string>

#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/event_targets.hpp"
#include "activecalls/events/handler_context.hpp"

namespace quodex::events {

class SegmentHandlers final : public ami::SegmentEvents {
  public:
    explicit SegmentHandlers(HandlerContext& ctx) : ctx_(ctx) {}

    Error processMeetmeJoin(const ami::AmiStruct& m) override;
    Error processMeetmeLeave(const ami::AmiStruct& m) override;
    Error UpdateSegmentState(const ami::AmiStruct& m) override;

  private:
    // ConfBridge reports rooms and members in its own words: the room is "Conference", and there
    // is no user number, so members are numbered per room in the order they join.
    ami::AmiStruct AsMeetmeJoin(const ami::AmiStruct& m);
    void ForgetEmptyRoom(const std::string& room);

    HandlerContext& ctx_;
    std::map<std::string, long, std::less<>> conference_members_;  // room -> members joined so far
};

}  // namespace quodex::events
