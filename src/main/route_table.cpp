#include "main/route_table.hpp"

#include <string>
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
        {"/xml/", NotImplementedHandler("/xml/")},
    };
    for (const auto& [route, handler] : routes) router.Handle(route, handler);
    for (const auto& [route, handler] : routes)
        if (std::string_view(route) != "/") router.Handle(web::PrefixedPattern(prefix, route), handler);
}

web::HttpHandler NotImplementedHandler(std::string_view route) {
    return [body = "Not Implemented: " + std::string(route) +
                   "\n"](const std::shared_ptr<web::HttpContext>& ctx) {
        ctx->RespondText(web::HttpContext::Status::not_implemented, "text/plain; charset=utf-8", body);
    };
}

}  // namespace quodex::app
