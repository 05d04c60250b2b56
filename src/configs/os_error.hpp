#pragma once
// Texts for failed file operations, in the form the logs have always shown:
// "open /srv/web/templates: no such file or directory".
#include <string>
#include <string_view>

namespace quodex::configs {

std::string OsErrorText(std::string_view op, std::string_view path, int errnum);

}  // namespace quodex::configs
