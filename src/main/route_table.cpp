#include "main/route_table.hpp"

#include <string>

#include "webserver/http_context.hpp"

namespace quodex::app {

void HandleWithTwin(web::Router& router, std::string_view prefix, std::string_view route,
                    const web::HttpHandler& handler) {
    router.Handle(std::string(route), handler);
    if (route == "/") return;
    router.Handle(web::PrefixedPattern(prefix, route), handler);
}

web::HttpHandler NotImplementedHandler(std::string_view route) {
    return [body = "Not Implemented: " + std::string(route) + "\n"](std::shared_ptr<web::HttpContext> ctx) {
        ctx->RespondText(web::HttpContext::Status::not_implemented, "text/plain; charset=utf-8", body);
    };
}

}  // namespace quodex::app
