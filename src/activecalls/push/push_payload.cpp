/*
 * Builds the notification from the inside out: the two inner objects are written as strings first,
 * then placed raw into the outer one, as the badge is, so that none of them becomes a quoted
 * string.
 */
#include "activecalls/push/push_payload.hpp"

#include <string>

#include "util/json_writer.hpp"

namespace quodex::push {

std::string NotificationPayload(const PayloadFields& f) {
    std::string kivo;
    json::ObjectWriter(kivo).String("Call", f.call_id).String("Exten", f.extension).Close();

    std::string aps;
    std::string alert = "Incoming call from \n ";
    alert.append(f.caller);
    json::ObjectWriter(aps)
        .String("alert", alert)
        .Raw("badge", std::to_string(f.badge))
        .String("sound", f.sound)
        .Close();

    std::string out;
    json::ObjectWriter(out).Raw("Kivo", kivo).Raw("aps", aps).Close();
    return out;
}

}  // namespace quodex::push
