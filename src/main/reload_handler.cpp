#include "main/reload_handler.hpp"

#include "webserver/http_context.hpp"

namespace quodex::app {

web::HttpHandler ReloadHandler(std::function<void()> reread, BlockingRunner run_blocking) {
    return [reread = std::move(reread), run_blocking = std::move(run_blocking)](std::shared_ptr<web::HttpContext> ctx) {
        if (!ctx->remote().loopback) {
            ctx->RespondStatus(web::HttpContext::Status::forbidden);
            return;
        }
        run_blocking([reread, ctx] {
            reread();
            web::HttpContext::Response res;
            res.result(web::HttpContext::Status::ok);
            ctx->Respond(std::move(res));
        });
    };
}

}  // namespace quodex::app
