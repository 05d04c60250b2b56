#pragma once
// The wire form of the frames this server sends, and the checks its reader shares with them.
// Server frames are never masked, and every message leaves as one frame (FIN set), so a
// broadcast's bytes can be built once and written as they are to every connection.
#include <cstdint>
#include <string>
#include <string_view>

namespace quodex::websocket {

enum class Opcode : std::uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

namespace close_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kNone = 1005;  // a close frame without a code
inline constexpr std::uint16_t kInvalidData = 1007;
inline constexpr std::uint16_t kTooBig = 1009;
}  // namespace close_code

// Header and payload of one unmasked frame with FIN set; `compressed` sets RSV1 (a
// permessage-deflate message).
std::string BuildFrame(Opcode op, std::string_view payload, bool compressed = false);
// A close frame carrying `code`; kNone sends it without one.
std::string CloseFrame(std::uint16_t code);

// Whether a close frame may carry `code` on the wire.
bool SendableCloseCode(std::uint16_t code);

bool ValidUtf8(std::string_view text);

}  // namespace quodex::websocket
