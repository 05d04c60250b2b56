// The login routes of the portal and the administrator pages' gate.
#include <boost/beast/http/verb.hpp>

#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "util/secure_compare.hpp"
#include "webserver/http_context.hpp"
#include "webserver/portal.hpp"
#include "webserver/portal_pages.hpp"
#include "webserver/portal_responses.hpp"
#include "webserver/portal_texts.hpp"

namespace quodex::web {
namespace http = boost::beast::http;

namespace {

// One submitted login. A field the form left out stays empty, and both login handlers refuse an
// empty name or password before anything else is checked.
struct Credentials {
    std::string username;
    std::string password;
    bool from_login_page = false;  // the login page's submit button; programs leave it out
};

Credentials ReadCredentials(const PortalRequest& req) {
    form::Values form = req.Form();
    // Takes the first value of a key. Form() puts body values ahead of query values, so a POST
    // with username=201 in the body and username=305 in the query logs in as 201.
    auto first = [&](const std::string& key) {
        auto it = form.find(key);
        return it == form.end() || it->second.empty() ? std::string() : it->second.front();
    };
    return {first("username"), first("password"), first("Login") == "Login"};
}

// Writes `key` = `value` into the request's session for 30 days: a redirect to `target` for the
// login page, an empty 200 for programs. A cookie that no longer opens a session (from before a
// restart, logged out, aged) is replaced by a fresh one: the login itself proves who asks.
void Login(const util::SessionCookies& sessions, HttpContext& ctx, const PortalRequest& req,
           const std::string& key, const std::string& value, bool from_login_page,
           const std::string& target) {
    auto session = sessions.GetSession(req.CookieHeader());
    // Only this key is overwritten. "Exten" and "User" are separate keys of one session, so a user
    // login and an administrator login can stand side by side; RequestUsers reads "Exten" for the
    // user and "User" for the administrator.
    session.value.Values[key] = value;
    session.value.MaxAge = util::kSessionMaxAge;
    auto cookie = sessions.Save(session.value);
    // Without a saved cookie the login has no effect in the browser, so the answer is a 500 even
    // though the caller has already told the limiter of a success.
    if (!cookie.ok()) {
        ctx.Respond(ErrorResponse(ctx.request(), Status::internal_server_error, cookie.err.text()));
        return;
    }
    Response res = from_login_page ? RedirectResponse(ctx.request(), Status::found, target)
                                   : Response{Status::ok, ctx.request().version()};
    AddSetCookie(res, cookie.value);
    ctx.Respond(std::move(res));
}

}  // namespace

// GET shows the login page, POST checks the password, and other methods get 405. The handler
// captures `this`, so the portal must outlive every copy of it.
HttpHandler Portal::LoginHandler() {
    return [this](const std::shared_ptr<HttpContext>& ctx) {
        // Set before the job runs, so that its error answers carry these headers too, not just the
        // pages.
        SetPortalHeaders(*ctx, true);
        Run(ctx, false, [this](const auto& ctx, const PortalRequest& req) {
            // Held for the whole job, so the port, redirect path and base folder all come from the
            // same settings object.
            auto quodex = settings_.quodex();
            const auto& request = ctx->request();
            if (request.method() == http::verb::get) {
                Response res = SniffedResponse(
                    request, Status::ok,
                    DisplayLogin(base_dir_, {quodex->ListenPort, quodex->RedirectPath}, language_));
                // Opening the login page also ends the portal session in the browser.
                AddSetCookie(res, sessions_.DestroySession());
                ctx->Respond(std::move(res));
                return;
            }
            if (request.method() != http::verb::post) {
                ctx->Respond(ErrorResponse(request, Status::method_not_allowed, kMethodNotSupported));
                return;
            }
            Credentials c = ReadCredentials(req);
            // Answered before the limiter is asked or told, so an incomplete form does not count
            // as a failed login.
            if (c.username.empty() || c.password.empty()) {
                ctx->Respond(ErrorResponse(request, Status::unauthorized, kEmptyCredentials));
                return;
            }
            // The lookup comes before the limiter because failures are counted under the extension
            // found, not under the name typed.
            configs::UserData user = users_.FindUser(c.username, quodex->BaseDir);
            const std::string& account = user.Extension;  // "" for no such user
            // Asked before Auth, so during a wait even the right password gets 429 and no password
            // is checked.
            if (auto wait = limiter_.RetryAfter(req.remote_ip, account); wait.count() > 0) {
                ctx->Respond(TooManyLoginsResponse(request, wait));
                return;
            }
            // The empty extension is tested first, so Auth never runs on a record that names no
            // user. An unknown user and a wrong password get the same answer, which does not tell
            // which of the two was wrong.
            if (user.Extension.empty() || !user.Auth(c.password, voicemail_)) {
                limiter_.Failed("LoginHandler", req.remote_ip, account, c.username);
                ctx->Respond(ErrorResponse(request, Status::unauthorized, kBadCredentials));
                return;
            }
            limiter_.Succeeded(req.remote_ip, account);
            // The session keeps the name as typed, and GetUserData passes it to FindUser again on
            // later requests. The slash in front makes the target absolute: a RedirectPath of
            // "portal" is sent as "/portal".
            Login(sessions_, *ctx, req, "Exten", c.username, c.from_login_page,
                  EscapeUrlPath(CleanPath("/" + quodex->RedirectPath)));
        });
    };
}

// Follows the steps of LoginHandler, but only the name "admin" can succeed, and showing the page
// leaves the session cookie alone. Success stores "User" = "admin", the value IsAdmin looks for.
HttpHandler Portal::AdminLoginHandler() {
    return [this](const std::shared_ptr<HttpContext>& ctx) {
        SetPortalHeaders(*ctx, true);
        // Only the password check may run sqlite3.
        bool post = ctx->request().method() == http::verb::post;
        Run(ctx, post, [this](const auto& ctx, const PortalRequest& req) {
            auto quodex = settings_.quodex();
            const auto& request = ctx->request();
            if (request.method() == http::verb::get) {
                ctx->Respond(SniffedResponse(
                    request, Status::ok,
                    DisplayAdminLogin(base_dir_, {quodex->ListenPort, quodex->RedirectPath}, language_)));
                return;
            }
            if (request.method() != http::verb::post) {
                ctx->Respond(ErrorResponse(request, Status::method_not_allowed, kMethodNotSupported));
                return;
            }
            Credentials c = ReadCredentials(req);
            if (c.username.empty() || c.password.empty()) {
                ctx->Respond(ErrorResponse(request, Status::unauthorized, kEmptyCredentials));
                return;
            }
            // The comparison is exact, so "Admin" or "root" becomes "", which the limiter sees
            // just as it sees an unknown user in LoginHandler.
            const std::string account = c.username == "admin" ? c.username : "";
            if (auto wait = limiter_.RetryAfter(req.remote_ip, account); wait.count() > 0) {
                ctx->Respond(TooManyLoginsResponse(request, wait));
                return;
            }
            // No configured password means no password login, not the empty password.
            const std::string admin_password = settings_.webserver()->AdminPassword;
            // The order matters: another user name is refused without asking Elastix, and the
            // configured password is compared only when Elastix has not accepted the one given. An
            // Elastix match is enough even when no AdminPassword is set.
            bool accepted =
                !account.empty() &&
                (elastix_.IsElastixAdmin(c.password) ||
                 (!admin_password.empty() && util::EqualConstantTime(c.password, admin_password)));
            if (!accepted) {
                limiter_.Failed("AdminLoginHandler", req.remote_ip, account, c.username);
                ctx->Respond(ErrorResponse(request, Status::unauthorized, kBadCredentials));
                return;
            }
            limiter_.Succeeded(req.remote_ip, account);
            Login(sessions_, *ctx, req, "User", "admin", c.from_login_page, RedirectTarget("admin"));
        });
    };
}

// The gate in front of the administrator pages. It always uses the blocking executor, since
// IsAdmin may run sqlite3 and ServeAdmin runs PHP.
HttpHandler Portal::AdminHandler() {
    return [this](const std::shared_ptr<HttpContext>& ctx) {
        SetPortalHeaders(*ctx, true);
        Run(ctx, true, [this](const auto& ctx, const PortalRequest& req) {
            // Must stay ahead of ServeAdmin, so that no script runs for anyone else. The check
            // applies to every method; browsers usually follow a 302 after a POST with a GET, so a
            // form sent after the session ended has to be filled in again.
            if (!request_users_.IsAdmin(req.CookieHeader())) {
                Response res = RedirectResponse(ctx->request(), Status::found, RedirectTarget("adminlogin"));
                AddSetCookie(res, sessions_.DestroySession());
                ctx->Respond(std::move(res));
                return;
            }
            ctx->Respond(CgiToResponse(ctx->request(), php_->ServeAdmin(req)));
        });
    };
}

}  // namespace quodex::web
