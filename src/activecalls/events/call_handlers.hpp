#pragma once
// The call list's AMI handlers: Dial events grow the model (plain dials, Local pairs, follow-me
// legs, quick dials, call-switch legs); Newchannel/Newexten/Newstate catch the legs that never
// appear in a Dial; OriginateResponse closes the client requests sent as originates; the user
// event "KivoCallSwitch" completes a call switch. All run under the model lock the dispatcher holds.
#include <string>
#include <string_view>

#include "activecalls/ami/event_targets.hpp"
#include "activecalls/model/call.hpp"
#include "activecalls/model/channel.hpp"
#include "activecalls/model/segment.hpp"
#include "util/error.hpp"

namespace quodex::events {

struct HandlerContext;

class CallHandlers final : public ami::CallEvents {
  public:
    explicit CallHandlers(HandlerContext& ctx) : ctx_(ctx) {}
    CallHandlers(const CallHandlers&) = delete;
    CallHandlers& operator=(const CallHandlers&) = delete;

    // DialBegin/DialEnd are rewritten in `m` into the older Dial form (SubEvent, Destination).
    Error processDial(ami::AmiStruct& m) override;
    Error processNewChannel(const ami::AmiStruct& m) override;
    Error processNewExten(const ami::AmiStruct& m) override;
    Error processNewState(const ami::AmiStruct& m) override;
    Error processOriginateResponse(const ami::AmiStruct& m) override;
    Error processUserEvent(ami::AmiStruct& m) override;

  private:
    // The follow-me leg a Dial End reports on and the position of its call.
    struct FollowMeLeg {
        model::SegmentPtr leg;
        int call = -1;
    };
    Result<FollowMeLeg> findFollowMeCall(const ami::AmiStruct& m, bool by_destination);
    Error dialAnswered(const ami::AmiStruct& m);
    Error dialCancelled(const ami::AmiStruct& m);
    Error dialBegin(const ami::AmiStruct& m);
    Error dialFromLocal2(const model::ChannelPtr& source, const model::ChannelPtr& destination);
    Error dialFromLocal1(const model::ChannelPtr& source, const model::ChannelPtr& destination);
    Error dialFromChannel(const ami::AmiStruct& m, const model::ChannelPtr& source,
                          const model::ChannelPtr& destination);
    void offerFollowMe(int call, const model::ChannelPtr& destination);
    // The call's push notification when `party` is its called party and rings.
    void notifyIfRinging(const model::SegmentPtr& party);

    // The completion steps of processUserEvent once the side is known.
    Error completeCallSwitch(const model::ChannelPtr& record, const model::SegmentPtr& fresh, int call,
                             bool calling_side);
    void joinAsterisk6(const model::ChannelPtr& record, const model::SegmentPtr& fresh,
                       const model::SegmentPtr& old, const model::SegmentPtr& other, int call,
                       bool calling_side);

    HandlerContext& ctx_;
};

}  // namespace quodex::events
