/*
 * Builds the command-one frame in memory, checking both length limits before a byte is written;
 * the token and the payload each follow their own size field.
 */
#include "apns/apns_frame.hpp"

#include <limits>

namespace quodex::apns {

Result<std::vector<std::uint8_t>> createCommandOnePacket(std::uint32_t identifier, std::uint32_t expiry,
                                                         std::span<const std::uint8_t> token,
                                                         std::string_view payload) {
    // Both sizes travel in two-byte fields: without these checks the casts below would turn 65536
    // into 0, and the stated length would not match the bytes after it.
    constexpr std::size_t kMaxField = std::numeric_limits<std::uint16_t>::max();
    if (token.size() > kMaxField) {
        return Error::New("(createCommandOnePacket) the device token is longer than 65535 bytes");
    }
    if (payload.size() > kMaxField) {
        return Error::New("(createCommandOnePacket) the payload is longer than 65535 bytes");
    }
    std::vector<std::uint8_t> frame;
    // Thirteen fixed bytes plus both parts: a 32-byte token and a 100-byte payload give 145.
    frame.reserve(1 + 4 + 4 + 2 + token.size() + 2 + payload.size());
    bwrite(frame, std::uint8_t{1});
    bwrite(frame, identifier);
    bwrite(frame, expiry);
    bwrite(frame, static_cast<std::uint16_t>(token.size()));
    frame.insert(frame.end(), token.begin(), token.end());
    bwrite(frame, static_cast<std::uint16_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

}  // namespace quodex::apns
