#pragma once
// "Hold", "Transfer", "BlindTransfer" and "DTMF": the far party of a call moves elsewhere in the
// dialplan (or hears digits), usually while the user's own leg is released in the same step.
#include <string_view>

#include "activecalls/clients/action_context.hpp"
#include "activecalls/clients/kivo_action.hpp"
#include "activecalls/model/channel.hpp"

namespace quodex::actions {

// The text both Hold and UnjoinConference give when the far party has no channel.
inline constexpr std::string_view kHoldNoChannel = "(actionHold) unable to find a channel";

clients::HandlerResult actionHold(clients::ActionContext& ctx, const clients::KivoAction& a);
clients::HandlerResult actionTransfer(clients::ActionContext& ctx, const clients::KivoAction& a);
clients::HandlerResult actionBlindTransfer(clients::ActionContext& ctx, const clients::KivoAction& a);
clients::HandlerResult actionDTMF(clients::ActionContext& ctx, const clients::KivoAction& a);

// Sends one channel to exten@context (the Asterisk 6 way of moving channels one at a time).
Error actionRedirectChannel(ami::AmiCommandQueue& q, const model::ChannelPtr& channel, std::string_view exten,
                            std::string_view context);

}  // namespace quodex::actions
