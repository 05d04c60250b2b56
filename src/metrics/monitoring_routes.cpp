/*
 * Serves the health and metrics answers through one shared handler that differs only in content
 * type and body builder. A request is first judged by its address; if that does not admit it, the
 * administrator check decides. That check and the building of the body run on the blocking runner.
 */
#include "metrics/monitoring_routes.hpp"

#include <memory>
#include <utility>

#include "util/address_list.hpp"
#include "webserver/http_context.hpp"

namespace quodex::metrics {
namespace {

using Build = std::function<std::string(const MonitoringParts&, const LiveCounts&)>;

web::HttpHandler Handler(MonitoringParts parts_in, std::string content_type, Build build) {
    // Shared, so copies of the handler and its queued tasks use one set of parts.
    auto parts = std::make_shared<const MonitoringParts>(std::move(parts_in));
    return [parts, content_type = std::move(content_type),
            build = std::move(build)](const std::shared_ptr<web::HttpContext>& ctx) {
        bool open = MayReadWithoutSession(ctx->remote().loopback, ctx->remote().ip, parts->allowed());
        // With no administrator check to ask, the refusal goes out at once, without occupying the
        // blocking runner.
        if (!open && !parts->is_admin) {
            ctx->RespondStatus(web::HttpContext::Status::forbidden);
            return;
        }
        // The task holds `ctx` and `parts` by shared pointer, so both live until the answer is
        // given, even if this call has long returned.
        parts->run_blocking([parts, ctx, open, content_type, build] {
            if (!open && !parts->is_admin(*ctx)) {
                ctx->RespondStatus(web::HttpContext::Status::forbidden);
                return;
            }
            web::HttpContext::Response res;
            res.result(web::HttpContext::Status::ok);
            res.set("Content-Type", content_type);
            // Each answer holds figures of the moment; a cached copy would show old ones.
            res.set("Cache-Control", "no-store");
            res.body() = build(*parts, parts->counts());
            ctx->Respond(std::move(res));
        });
    };
}

}  // namespace

bool MayReadWithoutSession(bool loopback, std::string_view ip, const std::vector<std::string>& allowed) {
    // Loopback passes without a look at the list. Otherwise the list is parsed anew on each call,
    // so a changed one counts from the next request.
    return loopback || util::AddressList::Parse(allowed).Contains(ip);
}

web::HttpHandler HealthHandler(MonitoringParts parts) {
    return Handler(std::move(parts), "application/json",
                   [](const MonitoringParts& p, const LiveCounts& c) { return p.metrics.HealthJson(c, p.version) + "\n"; });
}

web::HttpHandler MetricsHandler(MonitoringParts parts) {
    return Handler(std::move(parts), "text/plain; version=0.0.4; charset=utf-8",
                   [](const MonitoringParts& p, const LiveCounts& c) { return p.metrics.PrometheusText(c); });
}

}  // namespace quodex::metrics
