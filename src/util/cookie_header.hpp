#pragma once
// Reading one cookie out of a request's Cookie header text.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quodex::util {

// The value of the first cookie named `name` in `cookie_header` (all Cookie headers of a request
// joined with "; "); surrounding double quotes are removed. No such cookie: the error
// "http: named cookie not present".
Result<std::string> ReadCookie(std::string_view cookie_header, std::string_view name);

}  // namespace quodex::util
