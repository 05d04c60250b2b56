/*
 * Builds outgoing WebSocket frames and supplies two checks, on close codes and on UTF-8 text.
 * BuildFrame writes header and payload, and CloseFrame goes through it with the code as payload.
 * The functions share no state.
 */
#include "websocket/frame.hpp"

namespace quodex::websocket {

std::string BuildFrame(Opcode op, std::string_view payload, bool compressed) {
    std::string out;
    const std::size_t n = payload.size();
    out.reserve(n + 10);
    // Text gives 0x81, compressed text 0xC1.
    out.push_back(static_cast<char>(0x80 | (compressed ? 0x40 : 0x00) | static_cast<std::uint8_t>(op)));
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        // A length of 300 is written as 126, 0x01, 0x2C, high byte first.
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        // The length is widened first, as shifting a 32-bit size_t by 56 would be undefined.
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
    out.append(payload);
    return out;
}

std::string CloseFrame(std::uint16_t code) {
    // kNone only stands for a missing code and must not appear on the wire.
    if (code == close_code::kNone) return BuildFrame(Opcode::kClose, {});
    const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return BuildFrame(Opcode::kClose, std::string_view(body, 2));
}

// Leaves out 1004 to 1006 and 1015, which are reserved, and the rest up to 2999.
bool SendableCloseCode(std::uint16_t code) {
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}

bool ValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // ASCII runs are the common case: step over eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            __builtin_memcpy(&word, p, 8);
            // A set top bit means a non-ASCII byte among the eight; the code below then takes one
            // character and the loop comes back here.
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // The text ends inside the character: with `extra` 2, three bytes must be left.
        if (end - p <= extra) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= extra; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace quodex::websocket
