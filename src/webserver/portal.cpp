/*
 * Connects the portal's routes to sessions, static files, PHP pages and the phones' XML directory.
 * A handler sets the portal headers and, except for logout, passes a job to Run, which calls it
 * inline or on the blocking executor; the job finds the user and answers through ctx. Start must
 * come before requests are served, because it sets base_dir_ and creates php_ and xml_, which the
 * handlers use unchecked. Handlers capture `this`, so the Portal must outlive them.
 */
#include "webserver/portal.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <exception>

#include "configs/settings.hpp"
#include "memorysession/memory_sessions.hpp"
#include "util/log.hpp"
#include "webserver/http_context.hpp"
#include "webserver/portal_pages.hpp"
#include "webserver/portal_responses.hpp"
#include "webserver/portal_texts.hpp"
#include "webserver/static_files.hpp"

namespace quodex::web {
namespace http = boost::beast::http;

namespace {

constexpr const char* kStaticRoutes[] = {"/images/", "/css/",   "/js/",        "/templates/",
                                         "/i18n/",   "/flash/", "/socket.io/", "/debug/"};

// When webserver() gives nothing, the defaults stay; first_wait and max_entries keep theirs in
// either case. The constructor reads this once, so a later change of the settings does not reach
// limiter_.
LoginLimits LoginLimitsFrom(const configs::Settings& settings) {
    LoginLimits limits;
    if (auto web = settings.webserver()) {
        limits.free_failures = static_cast<unsigned>(web->LoginFreeFailures);
        limits.max_wait = std::chrono::seconds(web->LoginMaxWait);
    }
    return limits;
}

}  // namespace

// request_users_ is given the members and not `parts`, whose sessions and elastix have been moved
// from by then; those members must therefore be declared before it.
Portal::Portal(PortalParts parts, LoginLimiter::Clock login_clock)
    : settings_(parts.settings),
      users_(parts.users),
      voicemail_(parts.voicemail),
      sessions_(std::move(parts.sessions)),
      elastix_(std::move(parts.elastix)),
      request_users_(settings_, users_, sessions_, elastix_),
      search_path_(std::move(parts.search_path)),
      phones_(parts.phones),
      run_blocking_(std::move(parts.run_blocking)),
      limiter_(LoginLimitsFrom(settings_), std::move(login_clock)) {}

void Portal::Start(Router& router, std::string base_dir, std::string language,
                   std::string_view route_prefix) {
    base_dir_ = std::move(base_dir);
    language_ = std::move(language);
    // php_ must exist before xml_, which is built from *php_. The lambda reads the settings again
    // whenever the bridge asks for them.
    php_ = std::make_unique<PhpBridge>(base_dir_, search_path_,
                                       [this] { return ReadPhpRunSettings(settings_); });
    mime_.Add(".json", "application/json; charset=utf-8");
    xml_ = std::make_unique<XmlDirectory>(
        XmlDirectoryParts{users_, voicemail_, phones_, *php_, mime_, base_dir_, limiter_});
    HttpHandler files = ServeFileByType();
    for (const char* route : kStaticRoutes) router.Handle(route, files);
    for (const char* route : kStaticRoutes) router.Handle(PrefixedPattern(route_prefix, route), files);
}

void Portal::Run(const std::shared_ptr<HttpContext>& ctx, bool blocking,
                 std::function<void(const std::shared_ptr<HttpContext>&, const PortalRequest&)> job) {
    // The request is turned into req before the work is handed over, and ctx is held by
    // shared_ptr, so both outlive this call. The try sits inside the work because that may run on
    // another thread, where an exception would not reach the caller of Run.
    auto work = [ctx, job = std::move(job), req = MakePortalRequest(*ctx)] {
        try {
            job(ctx, req);
        } catch (const std::exception& e) {
            log::Printf("(Portal) {} {} failed: {}", req.method, req.path, e.what());
            ctx->TryRespond(ErrorResponse(ctx->request(), Status::internal_server_error,
                                          std::string(http::obsolete_reason(Status::internal_server_error))));
        }
    };
    if (blocking) {
        run_blocking_(std::move(work));
    } else {
        work();
    }
}

std::string Portal::RoutePrefix() const {
    return CleanPath("/" + settings_.quodex()->RedirectPath);
}

// With RedirectPath "portal" and route "login" the joined text is "/portal/login" after cleaning.
// An empty RedirectPath gives "//login" before it, which a browser would take for a host name, so
// CleanPath is needed.
std::string Portal::RedirectTarget(std::string_view route) const {
    return EscapeUrlPath(CleanPath("/" + settings_.quodex()->RedirectPath + "/" + std::string(route)));
}

HttpHandler Portal::ServeFileByType() {
    return [this](const std::shared_ptr<HttpContext>& ctx) {
        SetPortalHeaders(*ctx, false);
        // The cookie decides where the job runs: inline when looking up its user need not block,
        // otherwise on the blocking executor.
        Run(ctx, RequestUsers::NeedsBlocking(CookieHeader(*ctx)),
            [this](const auto& ctx, const PortalRequest& req) {
                const std::string& p = req.path;
                auto rel = Rel(RoutePrefix(), p);
                std::string folder = base_dir_;
                auto file = JoinInside(folder, rel.ok() ? rel.value : p);
                // A logged-in user's files come from the user's own folder, under the full path.
                if (auto user = request_users_.GetUserData(req.CookieHeader()); !user.err) {
                    folder = user.value.BaseDir;
                    file = JoinInside(folder, p);
                    SetPrivatePage(*ctx);
                }
                // Tested only now, so that a path refused under base_dir_ can still be found in
                // the user's folder.
                if (!file.ok()) {
                    RespondNotFound(*ctx);
                    return;
                }
                ServeFile(*ctx, folder, file.value, mime_);
            });
    };
}

HttpHandler Portal::IndexHandler() {
    return [this](const std::shared_ptr<HttpContext>& ctx) {
        SetPortalHeaders(*ctx, true);
        Run(ctx, RequestUsers::NeedsBlocking(CookieHeader(*ctx)),
            [this](const auto& ctx, const PortalRequest& req) {
                auto user = request_users_.GetUserData(req.CookieHeader());
                // The login is checked before the method, so a POST without a session is
                // redirected and not answered 405.
                if (user.err) {
                    Response res = RedirectResponse(ctx->request(), Status::found, RedirectTarget("login"));
                    AddSetCookie(res, sessions_.DestroySession());
                    ctx->Respond(std::move(res));
                    return;
                }
                if (ctx->request().method() != http::verb::get) {
                    ctx->Respond(
                        ErrorResponse(ctx->request(), Status::method_not_allowed, kMethodNotSupported));
                    return;
                }
                auto quodex = settings_.quodex();
                ctx->Respond(
                    SniffedResponse(ctx->request(), Status::ok,
                                    DisplayIndex(user.value, {quodex->ListenPort, quodex->RedirectPath})));
            });
    };
}

HttpHandler Portal::LogoutHandler() {
    return [this](const std::shared_ptr<HttpContext>& ctx) {
        SetPortalHeaders(*ctx, true);
        // The browser drops the cookie; a copy kept elsewhere must not open the session either.
        sessions_.Revoke(CookieHeader(*ctx));
        Response res = RedirectResponse(ctx->request(), Status::found, RedirectTarget("login"));
        AddSetCookie(res, sessions_.DestroySession());
        ctx->Respond(std::move(res));
    };
}

HttpHandler Portal::PhpHandler() {
    return [this](const std::shared_ptr<HttpContext>& ctx) {
        SetPortalHeaders(*ctx, true);
        // Blocking whatever the cookie says, because the php-cgi run waits for the script to end.
        Run(ctx, true, [this](const auto& ctx, const PortalRequest& req) {
            auto user = request_users_.GetUserData(req.CookieHeader());
            std::optional<configs::UserData> runner;
            // The session's user goes first; the phone is looked up by its address only when the
            // session yields no extension. With no extension from either, no script is run, since
            // the digests are computed over it.
            if (!user.value.Extension.empty()) {
                runner = std::move(user.value);
            } else if (auto phone = phones_.UserOf(req.remote_ip); phone && !phone->Extension.empty()) {
                runner = std::move(*phone);
            }
            if (!runner) {
                Response res = ErrorResponse(ctx->request(), Status::forbidden, "Session has timed out");
                AddSetCookie(res, sessions_.DestroySession());
                ctx->Respond(std::move(res));
                return;
            }
            ctx->Respond(CgiToResponse(ctx->request(), php_->ServePhp(*runner, req)));
        });
    };
}

HttpHandler Portal::XmlHandler() {
    return [this](const std::shared_ptr<HttpContext>& ctx) {
        SetPortalHeaders(*ctx, true);
        Run(ctx, true, [this](const auto& ctx, const PortalRequest& req) {
            XmlReply reply = xml_->XmlHandler(req);
            // Looked at first: a login that has to wait is answered as such whatever status the
            // reply carries. Further down, an empty content type leaves the type to be worked out
            // from the body.
            if (reply.retry_after.count() > 0) {
                ctx->Respond(TooManyLoginsResponse(ctx->request(), reply.retry_after));
            } else if (reply.status != 200) {
                ctx->Respond(ErrorResponse(ctx->request(), static_cast<Status>(reply.status), reply.body));
            } else if (reply.content_type.empty()) {
                ctx->Respond(SniffedResponse(ctx->request(), Status::ok, std::move(reply.body)));
            } else {
                ctx->RespondText(Status::ok, reply.content_type, std::move(reply.body));
            }
        });
    };
}

}  // namespace quodex::web
