/*
 * Appends text to a buffer as a quoted JSON string. ASCII bytes are handled one at a time, while
 * anything higher is first checked as a UTF-8 sequence and then copied, escaped or replaced.
 */
#include "util/json_writer.hpp"

namespace quodex::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
    out.append("\\u");
    out.push_back(kHex[(cp >> 12) & 0xf]);
    out.push_back(kHex[(cp >> 8) & 0xf]);
    out.push_back(kHex[(cp >> 4) & 0xf]);
    out.push_back(kHex[cp & 0xf]);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8Len(std::string_view s, std::size_t i, unsigned& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    std::size_t n;
    // Lead bytes 0xc0 and 0xc1 are left out because they could only encode values below 0x80,
    // which fit in one byte.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac goes from 2 to 0x82 to 0x20ac, the euro
        // sign.
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    // Rejects values written with more bytes than they need, values above the Unicode range, and
    // surrogates.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                case '<':
                case '>':
                case '&': AppendU(out, c); break;
                default:
                    if (c < 0x20) AppendU(out, c);
                    else out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        unsigned cp = 0;
        std::size_t n = Utf8Len(s, i, cp);
        if (n == 0) {
            out.append("\\ufffd");
            // Only one byte is skipped, so decoding resumes at the very next one: e2 82 followed
            // by 'A' gives two replacement characters and then the A.
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            AppendU(out, cp);
            i += n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out.push_back('"');
}

}  // namespace quodex::json
