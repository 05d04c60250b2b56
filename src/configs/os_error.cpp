#include "configs/os_error.hpp"

#include <cctype>
#include <cstring>

namespace quodex::configs {

std::string OsErrorText(std::string_view op, std::string_view path, int errnum) {
    std::string reason = std::strerror(errnum);
    // The C library capitalises its messages; the established log texts do not.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    std::string out;
    out.append(op).append(" ").append(path).append(": ").append(reason);
    return out;
}

}  // namespace quodex::configs
