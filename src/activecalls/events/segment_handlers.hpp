#pragma once
// Routes the segment events of the dispatcher to the segment list, with the parts of the model
// and the hooks its operations need. The dispatcher calls these under the model lock.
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
    HandlerContext& ctx_;
};

}  // namespace quodex::events
