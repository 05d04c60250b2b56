#pragma once
// The web portal: static files, the index page, logout, the user and administrator logins,
// the administrator pages and the user's PHP pages. Handlers that may wait on a child process
// (php-cgi, or sqlite3 for an Elastix single sign-on) do their work on the blocking executor
// given at construction; the others answer on the I/O thread (they read small files only).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/cookie_session.hpp"
#include "util/elastix.hpp"
#include "webserver/content_type.hpp"
#include "webserver/login_limiter.hpp"
#include "webserver/php_bridge.hpp"
#include "webserver/portal_request.hpp"
#include "webserver/request_users.hpp"
#include "webserver/router.hpp"
#include "webserver/xml_directory.hpp"

namespace quodex::configs {
class Settings;
class UsersConfig;
}  // namespace quodex::configs

namespace quodex::vmpassword {
class VoicemailPasswords;
}

namespace quodex::memorysession {
class MemorySessions;
}

namespace quodex::web {

using BlockingRunner = std::function<void(std::function<void()>)>;

struct PortalParts {
    const configs::Settings& settings;
    const configs::UsersConfig& users;
    const vmpassword::VoicemailPasswords& voicemail;
    util::SessionCookies sessions;
    util::ElastixPlaces elastix;
    std::string search_path;                // PATH handed to the PHP scripts
    memorysession::MemorySessions& phones;  // IP desk phones logged in through the XML directory
    BlockingRunner run_blocking;            // runs a job on the blocking executor
};

class Portal {
  public:
    // Everything referred to in `parts` must outlive the portal. `login_clock` times the waits
    // after failed logins (the steady clock by default).
    explicit Portal(PortalParts parts, LoginLimiter::Clock login_clock = {});
    Portal(const Portal&) = delete;
    Portal& operator=(const Portal&) = delete;

    // Keeps the portal base folder and language and registers the static-file routes, then
    // their twins under `route_prefix`. Call it once, before the server serves, and before any
    // handler or php() is used.
    void Start(Router& router, std::string base_dir, std::string language, std::string_view route_prefix);

    HttpHandler ServeFileByType();
    HttpHandler IndexHandler();
    HttpHandler LogoutHandler();
    HttpHandler LoginHandler();
    HttpHandler AdminLoginHandler();
    HttpHandler AdminHandler();
    HttpHandler PhpHandler();
    HttpHandler XmlHandler();

    const RequestUsers& request_users() const { return request_users_; }
    const PhpBridge& php() const { return *php_; }
    // Failed logins of the user, administrator and desk-phone logins, counted together.
    LoginLimiter& login_limiter() { return limiter_; }
    const MimeTypes& mime_types() const { return mime_; }

  private:
    // Runs `job` with a copy of the request, on the blocking executor when `blocking`; an
    // escaping exception answers 500.
    void Run(const std::shared_ptr<HttpContext>& ctx, bool blocking,
             std::function<void(const std::shared_ptr<HttpContext>&, const PortalRequest&)> job);

    std::string RoutePrefix() const;
    std::string RedirectTarget(std::string_view route) const;

    const configs::Settings& settings_;
    const configs::UsersConfig& users_;
    const vmpassword::VoicemailPasswords& voicemail_;
    util::SessionCookies sessions_;
    util::ElastixSso elastix_;
    RequestUsers request_users_;
    std::string search_path_;
    memorysession::MemorySessions& phones_;
    BlockingRunner run_blocking_;
    MimeTypes mime_;
    LoginLimiter limiter_;

    // Set by Start.
    std::string base_dir_;
    std::string language_;
    std::unique_ptr<PhpBridge> php_;
    std::unique_ptr<XmlDirectory> xml_;
};

}  // namespace quodex::web
