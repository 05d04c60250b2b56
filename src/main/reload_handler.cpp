/*
 * Builds the HTTP handler that runs the given re-read and answers 200, or 500 with the error text.
 * Screening starts on the calling thread; the admin check and the re-read run as a job handed to
 * run_blocking.
 */
#include "main/reload_handler.hpp"

#include "webserver/http_context.hpp"

namespace quodex::app {

web::HttpHandler ReloadHandler(std::function<Error()> reread, BlockingRunner run_blocking,
                               AdminCheck is_admin) {
    return [reread = std::move(reread), run_blocking = std::move(run_blocking),
            is_admin = std::move(is_admin)](const std::shared_ptr<web::HttpContext>& ctx) {
        bool local = ctx->remote().loopback;
        // With no admin check set, only loopback requests get through, so the job never calls an
        // empty is_admin.
        if (!local && !is_admin) {
            ctx->RespondStatus(web::HttpContext::Status::forbidden);
            return;
        }
        // Captures copies, and shares ctx, because the job may outlive this call.
        run_blocking([reread, is_admin, ctx, local] {
            if (!local && !is_admin(*ctx)) {
                ctx->RespondStatus(web::HttpContext::Status::forbidden);
                return;
            }
            if (auto err = reread()) {
                ctx->RespondText(web::HttpContext::Status::internal_server_error, "text/plain; charset=utf-8",
                                 err.text() + "\n");
                return;
            }
            web::HttpContext::Response res;
            res.result(web::HttpContext::Status::ok);
            ctx->Respond(std::move(res));
        });
    };
}

}  // namespace quodex::app
