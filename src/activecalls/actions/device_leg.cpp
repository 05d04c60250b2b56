/*
 * Turns the Via choice of a request into the channel to ring and the caller id that marks it,
 * checking client-supplied numbers and devices before they are used.
 */
#include "activecalls/actions/device_leg.hpp"

#include "activecalls/actions/dial_input.hpp"
#include "activecalls/clients/kivo_clients.hpp"

namespace quodex::actions {

Result<std::optional<DeviceLeg>> UserDeviceLeg(clients::ActionContext& ctx, const clients::KivoAction& a,
                                               std::string_view via, std::string_view request_id) {
    const configs::UserData& user = a.Userdata;
    // With request id "42" and extension "201" a mobile leg gets the caller id "KivoMobilePhone42
    // <201>".
    const std::string tail = std::string(request_id) + " <" + user.Extension + ">";
    if (via == "Mobile") {
        const std::string mobile = a.Get("Mobile");
        // Must come before the number is spliced into the Local channel, where an "@" or "/" would
        // change what is dialled.
        if (auto err = CheckDialNumber("mobile number", mobile)) return err;
        return std::optional(
            DeviceLeg{"Local/" + mobile + "@" + user.Context + "/n", "KivoMobilePhone" + tail});
    }
    if (via == "Phone") {
        // Without a terminal the extension itself is rung through the user's context, e.g.
        // "Local/201@ctx/n".
        std::string channel = user.Terminal.empty() ? "Local/" + user.Extension + "@" + user.Context + "/n"
                                                    : user.Terminal + "/n";
        return std::optional(DeviceLeg{std::move(channel), "KivoIPPhone" + tail});
    }
    if (via == "WebPhone") {
        const std::string device = a.Get("WebPhone");
        if (auto err = CheckOwnDevice(ctx, a, device)) return err;
        (void)ctx.clients.SetWebPhone(a, request_id);  // a connection without a client still dials
        return std::optional(DeviceLeg{device, "KivoWebPhone" + tail});
    }
    // An unknown Via is an empty value, not an error; the caller decides what it means.
    return std::optional<DeviceLeg>();
}

}  // namespace quodex::actions
