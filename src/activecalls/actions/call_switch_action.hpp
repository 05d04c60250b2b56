#pragma once
// "CallSwitch": moves the user's side of a running call to another of the user's devices. A new
// leg is originated to the device and parks at wait@OnHold; the exchange's "KivoCallSwitch" user
// event then completes the switch in the call model.
#include "activecalls/clients/action_context.hpp"
#include "activecalls/clients/kivo_action.hpp"

namespace quodex::actions {

clients::HandlerResult actionCallSwitch(clients::ActionContext& ctx, const clients::KivoAction& a);

}  // namespace quodex::actions
