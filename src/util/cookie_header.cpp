/*
 * Walks the header's pairs from left to right and returns the value of the first whose name
 * matches exactly, including case.
 */
#include "util/cookie_header.hpp"

namespace quodex::util {
namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<std::string> ReadCookie(std::string_view cookie_header, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= cookie_header.size()) {
        std::size_t end = cookie_header.find(';', pos);
        if (end == std::string_view::npos) end = cookie_header.size();
        std::string_view pair = Trim(cookie_header.substr(pos, end - pos));
        // Moves on before the `continue` below can skip the pair. After the last pair this is size
        // + 1, which ends the loop.
        pos = end + 1;
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        std::string_view value = pair.substr(eq + 1);
        // The length test keeps a value that is a single quote from counting as both quotes.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
    }
    return Error::New("http: named cookie not present");
}

}  // namespace quodex::util
