#pragma once
// The first leg a quick dial or a call switch originates: one of the user's own devices, named
// in the caller id by a marker and the request id so that the event handlers recognise it.
#include <optional>
#include <string>
#include <string_view>

#include "activecalls/clients/action_context.hpp"
#include "activecalls/clients/kivo_action.hpp"
#include "util/error.hpp"

namespace quodex::actions {

struct DeviceLeg {
    std::string channel;   // what the Originate rings
    std::string callerid;  // marker + request id + " <" + extension + ">"
};

// The leg for Via "Mobile", "Phone" or "WebPhone" (which also records the request as the
// client's browser-phone call); nothing for any other Via. The client's "Mobile" number and
// "WebPhone" device are checked first (dial_input.hpp): a refused one is the error, and then
// nothing is recorded.
Result<std::optional<DeviceLeg>> UserDeviceLeg(clients::ActionContext& ctx, const clients::KivoAction& a,
                                               std::string_view via, std::string_view request_id);

}  // namespace quodex::actions
