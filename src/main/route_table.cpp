/*
 * Fills the router from two fixed lists: the main routes in two passes, so that all plain paths
 * precede the prefixed ones, the monitoring routes path by path, each followed at once by its
 * twin.
 */
#include "main/route_table.hpp"

#include <utility>

#include "webserver/http_context.hpp"
#include "webserver/portal.hpp"

namespace quodex::app {

void RegisterRoutes(web::Router& router, web::Portal& portal, const web::HttpHandler& reload,
                    std::string_view prefix) {
    const std::pair<const char*, web::HttpHandler> routes[] = {
        {"/", portal.IndexHandler()},
        {"/login", portal.LoginHandler()},
        {"/adminlogin", portal.AdminLoginHandler()},
        {"/admin/", portal.AdminHandler()},
        {"/logout", portal.LogoutHandler()},
        {"/reload", reload},
        {"/php/", portal.PhpHandler()},
        {"/xml/", portal.XmlHandler()},
    };
    for (const auto& [route, handler] : routes) router.Handle(route, handler);
    // `route` is a char pointer; without the string_view this test would compare addresses, not
    // text.
    for (const auto& [route, handler] : routes)
        if (std::string_view(route) != "/") router.Handle(web::PrefixedPattern(prefix, route), handler);
}

void RegisterMonitoringRoutes(web::Router& router, const web::HttpHandler& health, const web::HttpHandler& metrics,
                              std::string_view prefix) {
    // Pointers, so that the list does not copy the handlers; they refer to the caller's arguments,
    // which outlast the loop.
    for (const auto& [route, handler] : {std::pair{"/health", &health}, std::pair{"/metrics", &metrics}}) {
        router.Handle(route, *handler);
        router.Handle(web::PrefixedPattern(prefix, route), *handler);
    }
}

}  // namespace quodex::app
