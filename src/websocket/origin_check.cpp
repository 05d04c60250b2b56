/*
 * Accepts an Origin that is on the allowed list, or else one whose host name and port, parsed as a
 * URL, both equal those of the Host header.
 */
#include "websocket/origin_check.hpp"

#include <boost/url/parse.hpp>

namespace quodex::websocket {
namespace {

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

std::string_view WithoutSlash(std::string_view s) {
    if (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// An unknown scheme gives an empty port, which makes OriginAllowed refuse the origin unless it
// names a port itself.
std::string_view DefaultPort(std::string_view scheme) {
    if (SameText(scheme, "http") || SameText(scheme, "ws")) return "80";
    if (SameText(scheme, "https") || SameText(scheme, "wss")) return "443";
    return "";
}

}  // namespace

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed) {
    // The list is tried before any parsing, so an entry may be text that is no URL, such as
    // "null".
    for (const auto& a : allowed)
        if (SameText(WithoutSlash(a), WithoutSlash(origin))) return true;

    auto url = boost::urls::parse_absolute_uri(origin);
    if (!url || !url->has_authority() || url->host().empty()) return false;
    std::string_view default_port = DefaultPort(url->scheme());
    std::string_view origin_port = url->has_port() ? std::string_view(url->port()) : default_port;

    // Host is "name", "name:port", "[v6]" or "[v6]:port".
    std::string_view host_name = host;
    std::string_view host_port = default_port;
    std::size_t colon = host.rfind(':');
    std::size_t bracket = host.rfind(']');
    // A colon inside brackets belongs to the address: "[::1]" has its last colon at 2, before the
    // bracket at 4, so no port is cut off, while "[::1]:8080" has it at 5 and gives 8080.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host_name = host.substr(0, colon);
        host_port = host.substr(colon + 1);
    }
    if (host_name.empty() || origin_port.empty()) return false;
    return SameText(url->encoded_host(), host_name) && origin_port == host_port;
}

}  // namespace quodex::websocket
