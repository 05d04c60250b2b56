#pragma once
// Comparison of secrets (passwords, MACs, digests) whose time does not depend on where the two
// texts first differ, nor on their lengths.
#include <string_view>

namespace quodex::util {

bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace quodex::util
