// Cookie headers, the portal's session cookie and the form encoding it carries.
//
// Input: a Cookie header text; the same bytes also serve as a query string and as the values
// of a session.
// Oracles:
//  - the named cookie found in the header equals what a plain reading of the cookie syntax finds;
//  - no header yields a session with values (nobody can make a cookie without the keys), while
//    a session the server saved reads back the same, and loses its values when any character of
//    the cookie is changed or when it is older than 30 days;
//  - %-decoding agrees with a plain reading of the form encoding, escaping reverses it, and an
//    encoded query reads back as the query it came from.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "util/cookie_header.hpp"
#include "util/cookie_session.hpp"
#include "util/form_encoding.hpp"

namespace {

using quodex::fuzz::Show;
using namespace quodex;

constexpr std::int64_t kNow = 1'700'000'000;

// Each ';'-separated part, blanks and tabs around it removed, is name=value; the first part
// with the name wins; a value in double quotes loses them.
std::optional<std::string> PlainCookie(std::string_view header, std::string_view name) {
    std::string part;
    std::string text(header);
    text.push_back(';');
    for (char c : text) {
        if (c != ';') {
            part.push_back(c);
            continue;
        }
        std::size_t b = part.find_first_not_of(" \t");
        std::size_t e = part.find_last_not_of(" \t");
        std::string trimmed = b == std::string::npos ? "" : part.substr(b, e - b + 1);
        part.clear();
        std::size_t eq = trimmed.find('=');
        if (eq == std::string::npos || trimmed.compare(0, eq, name) != 0 || eq != name.size()) continue;
        std::string value = trimmed.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> PlainUnescape(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] != '%') {
            out.push_back(s[i]);
        } else if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

const util::SessionCookies& Cookies(const std::int64_t* now) {
    static const util::SessionCookies cookies(
        util::SessionKeys{std::string(util::SessionKeys::kAuthKeySize, 'a'),
                          std::string(util::SessionKeys::kEncryptionKeySize, 'e')},
        [now] { return *now; });
    return cookies;
}

void CheckCookieHeader(std::string_view header) {
    for (std::string_view name : {util::kSessionCookieName, std::string_view("elastixSession")}) {
        auto got = util::ReadCookie(header, name);
        auto want = PlainCookie(header, name);
        FUZZ_CHECK(got.ok() == want.has_value() && (!want || got.value == *want),
                   "header " + Show(header) + "\nread " + (got.ok() ? Show(got.value) : got.err.text()) +
                       "\nplain " + (want ? Show(*want) : "none"));
        if (!got.ok()) FUZZ_CHECK(got.err.text() == "http: named cookie not present", got.err.text());
    }
}

void CheckForm(std::string_view text) {
    auto got = form::QueryUnescape(text);
    auto want = PlainUnescape(text);
    FUZZ_CHECK(got.ok() == want.has_value() && (!want || got.value == *want),
               "text " + Show(text) + "\nunescaped " + (got.ok() ? Show(got.value) : got.err.text()));
    if (!got.ok()) FUZZ_CHECK(got.err.text().starts_with("invalid URL escape \""), got.err.text());

    std::string escaped = form::QueryEscape(text);
    auto back = form::QueryUnescape(escaped);
    FUZZ_CHECK(back.ok() && back.value == text, "escaped " + Show(escaped));
    FUZZ_CHECK(escaped.find_first_of("&=;# \r\n\"") == std::string::npos, "escaped " + Show(escaped));

    form::Values values = form::ParseQuery(text);
    std::string encoded = form::Encode(values);
    FUZZ_CHECK(form::ParseQuery(encoded) == values, "query " + Show(text) + "\nencoded " + Show(encoded));
    FUZZ_CHECK(form::Encode(form::ParseQuery(encoded)) == encoded, "encoded " + Show(encoded));
}

void CheckSession(std::string_view input) {
    static std::int64_t now = kNow;
    now = kNow;
    const auto& cookies = Cookies(&now);

    // Whatever the header, a session with values needs the server's keys.
    auto forged = cookies.GetSession(input);
    FUZZ_CHECK(forged.value.Values.empty(), "header " + Show(input) + " opened a session");
    FUZZ_CHECK(!cookies.Decode(input).ok(), "value " + Show(input) + " decoded");

    util::CookieSession session;
    for (const auto& [k, list] : form::ParseQuery(input)) session.Values[k] = list.front();
    session.Values["user"] = std::string(input.substr(0, 64));
    session.MaxAge = 3600;
    auto set_cookie = cookies.Save(session);
    FUZZ_CHECK(set_cookie.ok(), set_cookie.err.text());
    std::string cookie = set_cookie.value.substr(0, set_cookie.value.find(';'));
    std::string header = "a=b; " + cookie + "; c=d";
    auto read = cookies.GetSession(header);
    FUZZ_CHECK(read.ok() && read.value.Values == session.Values, "header " + Show(header));

    // Any changed character spoils the cookie.
    std::string value = cookie.substr(cookie.find('=') + 1);
    std::size_t at = std::hash<std::string_view>{}(input) % value.size();
    std::string changed = value;
    changed[at] = value[at] == 'A' ? 'B' : 'A';
    auto spoiled = cookies.Decode(changed);
    FUZZ_CHECK(!spoiled.ok(), "cookie changed at " + std::to_string(at) + " still read");

    now = kNow + util::kSessionMaxAge + 1;
    FUZZ_CHECK(!cookies.Decode(value).ok(), "an expired cookie was read");
    now = kNow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quodex::fuzz::SilenceLog();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckCookieHeader(input);
    CheckForm(input);
    CheckSession(input);
    return 0;
}
