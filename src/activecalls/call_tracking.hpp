#pragma once
// The live call model's AMI side in one piece: the handler context and the three handler sets
// (channels, segments, calls) wired to it, handed to the AMI dispatcher as its event targets.
// Start-up and the scenario tests build the same thing.
#include <functional>

#include "activecalls/actions/provisioning_actions.hpp"
#include "activecalls/ami/event_targets.hpp"
#include "activecalls/events/call_handlers.hpp"
#include "activecalls/events/channel_handlers.hpp"
#include "activecalls/events/handler_context.hpp"
#include "activecalls/events/reconcile.hpp"
#include "activecalls/events/segment_handlers.hpp"

namespace quodex::activecalls {

class CallTracking {
  public:
    // The pieces `ctx` refers to must outlive this object.
    explicit CallTracking(const events::HandlerContext& ctx)
        : ctx_(ctx), channels_(ctx_), segments_(ctx_), calls_(ctx_), reconciler_(ctx_, channels_),
          peer_files_(ctx_.commands) {}
    CallTracking(const CallTracking&) = delete;
    CallTracking& operator=(const CallTracking&) = delete;

    // The dispatcher's targets: these handlers, the context's update publisher as the sink of
    // error texts and forwarded messages, the after-login reconciliation and peer-file reset, and
    // the two pieces that live outside call tracking.
    ami::EventTargets Targets(ami::ClientRegistryEvents* clients = nullptr,
                              std::function<void()> reload_config = {});

    events::HandlerContext& context() { return ctx_; }

  private:
    events::HandlerContext ctx_;
    events::ChannelHandlers channels_;
    events::SegmentHandlers segments_;
    events::CallHandlers calls_;
    // What follows each login: the model checked against the exchange's channels, the softphone
    // peer files emptied.
    events::Reconciler reconciler_;
    actions::PeerFileReset peer_files_;
};

}  // namespace quodex::activecalls
