#pragma once
// "Conference" / "JoinConference" and "UnjoinConference": each user owns the conference room
// (MeetMe or ConfBridge, as the exchange's "Conference" extension chooses) named by their
// extension; the far party of a call is taken in (the first time with the user) or out.
#include <string_view>

#include "activecalls/ami/event_targets.hpp"
#include "activecalls/clients/action_context.hpp"
#include "activecalls/clients/kivo_action.hpp"
#include "activecalls/model/channel.hpp"
#include "activecalls/model/channels.hpp"

namespace quodex::actions {

// ConfBridge (the conference application of Asterisk 12 and later, the only one from 21 on)
// never lets the Bridge action take a member out of its room: members leave by a Redirect, and
// the two legs of an unjoined call are bridged once both are out. Keys of the channel records:
// the ConfBridge room a channel is in ("" when none), and the leg an unjoin bridges it with.
inline constexpr std::string_view kConfBridgeRoom = "ConfBridgeRoom";
inline constexpr std::string_view kUnjoinFarOf = "UnjoinFarOf";  // on the user's leg: the far leg's name
inline constexpr std::string_view kUnjoinOwnOf = "UnjoinOwnOf";  // on the far leg: the user's leg's name

clients::HandlerResult actionConference(clients::ActionContext& ctx, const clients::KivoAction& a);
clients::HandlerResult actionUnjoin(clients::ActionContext& ctx, const clients::KivoAction& a);

// After a leave from a ConfBridge room: when `left` is a leg of an unjoin and its partner is out
// of the room too, bridges the two and forgets the unjoin. Whether it was such a leg.
bool CompleteConfBridgeUnjoin(ami::AmiCommandQueue& q, ami::UpdateSink* debug, const model::Channels& channels,
                              const model::ChannelPtr& left);

// The room does not run yet: far and own go in together.
Error actionStartConference(clients::ActionContext& ctx, std::string_view room, const model::ChannelPtr& far,
                            const model::ChannelPtr& own);
// The user is in the room already: only far goes in, the user's leg to it is released.
Error actionJoinConference(clients::ActionContext& ctx, std::string_view room, const model::ChannelPtr& far,
                           const model::ChannelPtr& own);

}  // namespace quodex::actions
