/*
 * Validates the numbers, request ids and devices that a client supplies, returning an empty Error
 * when a value is accepted.
 */
#include "activecalls/actions/dial_input.hpp"

#include <fmt/format.h>

#include "activecalls/clients/kivo_clients.hpp"
#include "util/json_writer.hpp"

namespace quodex::actions {
namespace {

bool IsDialCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

}  // namespace

Error CheckDialNumber(std::string_view what, std::string_view number) {
    if (number.empty()) return Error::New(fmt::format("the {} is empty", what));
    // The length is checked before the scan, which bounds both the loop and the text quoted in
    // later errors. A leading "+" counts towards the limit.
    if (number.size() > kMaxDialNumber)
        return Error::New(fmt::format("the {} is longer than {} characters", what, kMaxDialNumber));
    // Just one leading "+" is removed: "+49*1" passes, while "4+9" and "++49" fail in the loop.
    std::string_view digits = number.starts_with('+') ? number.substr(1) : number;
    for (char c : digits) {
        if (!IsDialCharacter(c))
            return Error::New(fmt::format("the {} {} may hold only digits, *, # and a leading +", what,
                                          json::Quote(number)));
    }
    // Catches a lone "+", which gets past the empty check and the loop.
    if (digits.empty()) return Error::New(fmt::format("the {} {} has no digits", what, json::Quote(number)));
    return {};
}

Error CheckRequestId(std::string_view id) {
    if (id.size() > kMaxRequestId)
        return Error::New(fmt::format("the request id is longer than {} bytes", kMaxRequestId));
    return {};
}

Error CheckOwnDevice(const clients::ActionContext& ctx, const clients::KivoAction& a,
                     std::string_view device) {
    const configs::UserData& user = a.Userdata;
    // An empty device must be refused first, or it would equal the empty Terminal of a user
    // without a desk phone.
    if (!device.empty()) {
        if (device == user.Terminal) return {};
        if (!user.Extension.empty() && ctx.clients.HasPeer(user.Extension, device)) return {};
    }
    return Error::New(
        fmt::format("the device {} is not one of extension {}'s own", json::Quote(device), user.Extension));
}

}  // namespace quodex::actions
