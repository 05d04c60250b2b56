#pragma once
// The portal's routes: each is served under its own path and again under the route prefix.
#include <string_view>

#include "webserver/router.hpp"

namespace quodex::app {

// Registers `route` and its twin under `prefix` ("/" has no twin; a twin that comes out equal
// to its route, as with an empty prefix, is registered once).
void HandleWithTwin(web::Router& router, std::string_view prefix, std::string_view route,
                    const web::HttpHandler& handler);

// Answers 501 for routes whose handlers are not in this build yet; the body names the route.
web::HttpHandler NotImplementedHandler(std::string_view route);

}  // namespace quodex::app
