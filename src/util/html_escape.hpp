#pragma once
// Text made safe to stand inside HTML: < > & " ' become entities.
#include <string>
#include <string_view>

namespace quodex {

std::string HtmlEscape(std::string_view s);

}  // namespace quodex
