#pragma once
// "Dial" (the quick dial: ring one of the user's devices, then the number), "Drop" and
// "CancelCallSwitch".
#include "activecalls/clients/action_context.hpp"
#include "activecalls/clients/kivo_action.hpp"

namespace quodex::actions {

clients::HandlerResult actionDial(clients::ActionContext& ctx, const clients::KivoAction& a);
clients::HandlerResult actionHangup(clients::ActionContext& ctx, const clients::KivoAction& a);
clients::HandlerResult actionCancelCallSwitch(clients::ActionContext& ctx, const clients::KivoAction& a);

}  // namespace quodex::actions
