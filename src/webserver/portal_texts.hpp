#pragma once
// Answer texts the portal's handlers share.
#include <string_view>

namespace quodex::web {

inline constexpr std::string_view kMethodNotSupported =
    "This Method is not defined/supported by our application";
inline constexpr std::string_view kEmptyCredentials = "Empty Username / Password";
inline constexpr std::string_view kBadCredentials = "Bad Username / Password";

}  // namespace quodex::web
