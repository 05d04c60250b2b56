#pragma once
// "Conference" / "JoinConference" and "UnjoinConference": each user owns the MeetMe room named
// by their extension; the far party of a call is taken in (the first time with the user) or out.
#include <string_view>

#include "activecalls/clients/action_context.hpp"
#include "activecalls/clients/kivo_action.hpp"
#include "activecalls/model/channel.hpp"

namespace quodex::actions {

clients::HandlerResult actionConference(clients::ActionContext& ctx, const clients::KivoAction& a);
clients::HandlerResult actionUnjoin(clients::ActionContext& ctx, const clients::KivoAction& a);

// The room does not run yet: far and own go in together.
Error actionStartConference(clients::ActionContext& ctx, std::string_view room, const model::ChannelPtr& far,
                            const model::ChannelPtr& own);
// The user is in the room already: only far goes in, the user's leg to it is released.
Error actionJoinConference(clients::ActionContext& ctx, std::string_view room, const model::ChannelPtr& far,
                           const model::ChannelPtr& own);

}  // namespace quodex::actions
