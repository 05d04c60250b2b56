/*
 * Converts between seconds since 1970 and HTTP date text, with fixed English name tables for
 * output and strptime for input.
 */
#include "util/http_date.hpp"

#include <time.h>

#include <fmt/format.h>

namespace quodex::util {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatHttpDate(std::int64_t unix_seconds) {
    time_t t = static_cast<time_t>(unix_seconds);
    tm g{};
    ::gmtime_r(&t, &g);
    // The tm fields count months from 0 and years from 1900, so November 1994 arrives as 10 and
    // 94.
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[g.tm_wday], g.tm_mday,
                       kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    if (text.size() > 64) return std::nullopt;
    std::string s(text);
    // strptime follows LC_TIME; the process never leaves the "C" locale, so the names are English.
    for (const char* format :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        tm g{};
        const char* end = ::strptime(s.c_str(), format, &g);
        // A format counts only if it consumed the whole text; otherwise the next is tried. timegm
        // reads the fields as UTC, whatever the local time zone.
        if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(::timegm(&g));
    }
    return std::nullopt;
}

}  // namespace quodex::util
