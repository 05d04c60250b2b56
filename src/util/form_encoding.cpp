/*
 * Converts between URL query text and a map of keys to value lists. ParseQuery splits the text
 * first and unescapes each part afterwards, and Encode escapes each part before joining. That
 * order lets an escaped & or = inside a key or value survive the round trip.
 */
#include "util/form_encoding.hpp"

namespace quodex::form {
namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high four bits give the first digit and the low four the second: '/' is 0x2f and
            // becomes %2F.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%') {
            // Both digits must lie inside the text, otherwise -1 marks the escape as malformed. In
            // "%41" i is 0 and 2 < 3 holds, giving 4 * 16 + 1 = 65, 'A'; in "%4" it does not.
            int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return Error::New("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two digits; the loop's own increment passes the percent sign.
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

Values ParseQuery(std::string_view query) {
    Values values;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pieces, as in "a=1&&b=2" or after a trailing &, add no key.
        if (pair.empty()) continue;
        // Only the first = separates, so "a=b=c" gives key a with value "b=c".
        auto eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!key.ok() || !value.ok()) continue;
        values[std::move(key.value)].push_back(std::move(value.value));
    }
    return values;
}

std::string Encode(const Values& values) {
    std::string out;
    for (const auto& [key, list] : values) {
        std::string escaped_key = QueryEscape(key);
        for (const auto& value : list) {
            if (!out.empty()) out.push_back('&');
            out.append(escaped_key).append("=").append(QueryEscape(value));
        }
    }
    return out;
}

}  // namespace quodex::form
