#pragma once
// Keeps `CurrentChannels` in step with the exchange's channel events, and settles a leg's part in
// its call when its channel hangs up: the end of every call's life in the model. The dispatcher
// calls these under the model lock.
#include <cstddef>

#include "activecalls/ami/event_targets.hpp"
#include "activecalls/events/handler_context.hpp"
#include "activecalls/model/call.hpp"
#include "activecalls/model/segment.hpp"

namespace quodex::cdr {
struct CdrLayout;
}

namespace quodex::events {

class ChannelHandlers final : public ami::ChannelEvents {
  public:
    explicit ChannelHandlers(HandlerContext& ctx) : ctx_(ctx) {}

    Error processNewChannel(const ami::AmiStruct& m) override;
    Error processNewExten(const ami::AmiStruct& m) override;
    Error processNewCallerId(const ami::AmiStruct& m) override;
    Error processNewState(const ami::AmiStruct& m) override;
    Error askChannelVariables(const ami::AmiStruct& m) override;
    Error processGetVar(const ami::AmiStruct& m) override;
    Error processMoH(const ami::AmiStruct& m) override;
    Error processBridgeAction(const ami::AmiStruct& m) override;
    Error processHangup(const ami::AmiStruct& m) override;

  private:
    // processGetVar without its error prefix.
    Error getVar(const ami::AmiStruct& m);
    // Queues a Hangup for a Local half of a leg, unless the exchange already reported it gone.
    void hangupLocalHalf(const model::ChannelPtr& half);
    // A pending call-switch leg (`slot` is switch1 or switch2) hung up before it took over from
    // `party` (CallingParty or CalledParty).
    void dropSwitchLeg(std::size_t pos, const model::SegmentPtr& seg,
                       model::SegmentPtr model::KivoCall::*slot, model::SegmentPtr model::KivoCall::*party,
                       const cdr::CdrLayout& layout);
    // The host of a conference room named after its own extension keeps the room when the
    // other party of this call hangs up: another segment of the host's extension takes its channel.
    void handOverRoom(const model::SegmentPtr& host);
    // Writes what is left of a call whose parties are both gone and removes it from the model.
    void endCall(std::size_t pos, const cdr::CdrLayout& layout);

    HandlerContext& ctx_;
};

}  // namespace quodex::events
