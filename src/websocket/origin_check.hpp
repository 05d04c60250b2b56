#pragma once
// Which pages may open a WebSocket with the user's cookie: a browser sends the cookie with any
// upgrade, so without this check a page elsewhere could read the call list and act as the user.
#include <string>
#include <string_view>
#include <vector>

namespace quodex::websocket {

// True when `origin` (the upgrade's Origin header) names the server itself, that is its host and
// port are those of `host` (the Host header; a missing port is the scheme's default), or when it
// is one of `allowed`, compared without regard to case and a trailing "/".
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed);

}  // namespace quodex::websocket
