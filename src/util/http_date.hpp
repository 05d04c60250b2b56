#pragma once
// Dates in HTTP headers (Last-Modified, If-Modified-Since, cookie expiry), always in GMT.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quodex::util {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::int64_t unix_seconds);

// Accepts the three forms HTTP/1.1 allows: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace quodex::util
