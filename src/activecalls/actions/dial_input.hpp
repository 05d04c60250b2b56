#pragma once
// The checks every value a client hands to an Originate or a Redirect goes through. Such values
// end up in Channel and Exten headers, where the exchange reads "@context", "/" and technology
// prefixes: a value that carries them dials whatever and from wherever its sender chooses (a
// trunk, a privileged context) at the operator's expense. Numbers therefore hold dial characters
// only, and a device must be one of the sender's own.
#include <cstddef>
#include <string_view>

#include "activecalls/clients/action_context.hpp"
#include "activecalls/clients/kivo_action.hpp"
#include "util/error.hpp"

namespace quodex::actions {

// Longer than any number a person dials (15 digits of E.164 plus prefixes and feature codes).
inline constexpr std::size_t kMaxDialNumber = 32;
// A client's request id becomes a call ID and a caller-id marker; it is kept while pending.
inline constexpr std::size_t kMaxRequestId = 64;

// `number` is not empty, at most kMaxDialNumber long and holds digits, '*' and '#' only, after
// an optional leading '+'. `what` names the value in the error ("number to dial", ...).
Error CheckDialNumber(std::string_view what, std::string_view number);

// A request id of at most kMaxRequestId bytes (it may be empty, as before).
Error CheckRequestId(std::string_view id);

// `device` is the sender's desk phone (the user's terminal) or a softphone peer one of the
// user's clients provisioned ("SIP/" + browser-phone name, "IAX2/" + app name).
Error CheckOwnDevice(const clients::ActionContext& ctx, const clients::KivoAction& a,
                     std::string_view device);

}  // namespace quodex::actions
