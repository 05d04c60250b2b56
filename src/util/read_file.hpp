#pragma once
// Reads a whole (small) file into memory.
#include <cstddef>
#include <string>

#include "util/error.hpp"

namespace quodex::util {

// The error reads like "open /srv/web/templates/index.html: no such file or directory" (or
// "read ..." for a folder or a failing read). Files above `limit` bytes are refused.
Result<std::string> ReadFileText(const std::string& path, std::size_t limit = 16u << 20);

}  // namespace quodex::util
