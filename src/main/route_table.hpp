#pragma once
// The routes of the process: the portal's pages and "/reload", each served under its own path
// and again under the route prefix.
#include <string_view>

#include "webserver/router.hpp"

namespace quodex::web {
class Portal;
}

namespace quodex::app {

// The eight routes of the route table in their order ("/", "/login", "/adminlogin", "/admin/",
// "/logout", "/reload", "/php/", "/xml/"), then their twins under `prefix` ("/" has none; a twin
// that comes out equal to its route, as with an empty prefix, is registered once).
void RegisterRoutes(web::Router& router, web::Portal& portal, const web::HttpHandler& reload,
                    std::string_view prefix);

// "/health" and "/metrics", and their twins under `prefix`.
void RegisterMonitoringRoutes(web::Router& router, const web::HttpHandler& health, const web::HttpHandler& metrics,
                              std::string_view prefix);

}  // namespace quodex::app
