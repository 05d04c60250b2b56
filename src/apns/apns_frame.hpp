#pragma once
// The gateway's notification frame (command 1, "enhanced" format): fixed-width big-endian fields
// around the device token and the JSON payload.
#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quodex::apns {

// Appends `value` in network byte order.
template <std::unsigned_integral T>
void bwrite(std::vector<std::uint8_t>& out, T value) {
    for (int shift = static_cast<int>(sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// `expiry` is the Unix time (seconds) after which the gateway may drop the notification.
Result<std::vector<std::uint8_t>> createCommandOnePacket(std::uint32_t identifier, std::uint32_t expiry,
                                                         std::span<const std::uint8_t> token,
                                                         std::string_view payload);

}  // namespace quodex::apns
