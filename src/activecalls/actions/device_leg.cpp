#include "activecalls/actions/device_leg.hpp"

#include "activecalls/clients/kivo_clients.hpp"

namespace quodex::actions {

std::optional<DeviceLeg> UserDeviceLeg(clients::ActionContext& ctx, const clients::KivoAction& a,
                                       std::string_view via, std::string_view request_id) {
    const configs::UserData& user = a.Userdata;
    const std::string tail = std::string(request_id) + " <" + user.Extension + ">";
    if (via == "Mobile") return DeviceLeg{"Local/" + a.Get("Mobile") + "@" + user.Context + "/n", "KivoMobilePhone" + tail};
    if (via == "Phone") {
        std::string channel =
            user.Terminal.empty() ? "Local/" + user.Extension + "@" + user.Context + "/n" : user.Terminal + "/n";
        return DeviceLeg{std::move(channel), "KivoIPPhone" + tail};
    }
    if (via == "WebPhone") {
        (void)ctx.clients.SetWebPhone(a, request_id);  // a connection without a client still dials
        return DeviceLeg{a.Get("WebPhone"), "KivoWebPhone" + tail};
    }
    return std::nullopt;
}

}  // namespace quodex::actions
