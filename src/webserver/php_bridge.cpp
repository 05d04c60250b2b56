/*
 * Builds php-cgi runs for user and administrator pages and hands them to RunCgi. A run fetches its
 * settings through settings_, takes the script name from the request path and the folder from the
 * user or the portal, and starts from the common fields set by RunIn. PhpGetJson is layered on
 * ServePhp and PhpWriteConfig on ServeAdmin; both turn a status other than 200 into an error.
 */
#include "webserver/php_bridge.hpp"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <chrono>

#include "configs/settings.hpp"
#include "util/log.hpp"
#include "webserver/portal_responses.hpp"
#include "webserver/router.hpp"
#include "webserver/static_files.hpp"

namespace quodex::web {
namespace {

// Wall-clock time, since the digests need seconds since 1970; a steady clock has no such fixed
// start.
std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string JoinFolder(const std::string& base, std::string_view folder) {
    std::string out = JoinInside(base, folder).value;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string_view JsonKind(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::bool_:
            return "bool";
        case boost::json::kind::null:
            return "null";
        default:
            return "number";
    }
}

}  // namespace

std::string LastPathElement(std::string_view path) {
    std::string clean = CleanPath(path);
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    std::size_t slash = clean.rfind('/');
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
    // For "/" nothing is left and "/" is returned.
    std::string base = clean.substr(slash + 1);
    return base.empty() ? std::string("/") : base;
}

PhpRunSettings ReadPhpRunSettings(const configs::Settings& settings) {
    PhpRunSettings s;
    s.interpreter = settings.webserver()->PhpCgiPath;
    auto file = settings.file();
    // A failure is kept in keys rather than reported here: ServePhp refuses to run on it, while
    // ServeAdmin needs no digests and goes on.
    s.keys = ReadDigestKeys(*file);
    if (auto limit = file->Int("Quodex", "PhpTimeLimit"); limit.ok() && limit.value > 0) {
        s.time_limit = std::chrono::seconds(limit.value);
    }
    return s;
}

PhpBridge::PhpBridge(std::string portal_base_dir, std::string search_path, SettingsSource settings)
    : portal_base_dir_(std::move(portal_base_dir)),
      search_path_(std::move(search_path)),
      settings_(std::move(settings)) {}

CgiRun PhpBridge::RunIn(const PhpRunSettings& settings, std::string folder) const {
    CgiRun run;
    run.interpreter = settings.interpreter;
    run.working_dir = std::move(folder);
    run.search_path = search_path_;
    run.time_limit = settings.time_limit;
    return run;
}

CgiResponse PhpBridge::ServePhp(const configs::UserData& user, PortalRequest req) const {
    PhpRunSettings settings = settings_();
    if (!settings.keys.ok()) {
        log::Line(settings.keys.err.Wrap("ServePhp").text());
        CgiResponse failed;
        failed.status = 500;
        return failed;
    }
    std::string folder = JoinFolder(user.BaseDir, "php/");
    // Only the last element names the script: nothing below or beside the folder is reachable.
    std::string script = LastPathElement(req.path);
    // Changes the query in place, which is why req is taken by value; it must come before RunCgi
    // gets the request.
    user.AddtoURL(req.raw_query);
    IdentityDigests digests =
        ComputeIdentityDigests(settings.keys.value, user.Extension, script, NowSeconds());

    CgiRun run = RunIn(settings, folder);
    // php-cgi built to require a redirect refuses to run without REDIRECT_STATUS. SCRIPT_FILENAME
    // is a bare name, so it relies on working_dir being the same folder, and it must be the name
    // the digests were computed over.
    run.run_env = {
        "HTTP_CONTENT_MD5=" + digests.content_md5,
        "HTTP_CONTENT_HASH=" + digests.content_hash,
        "REDIRECT_STATUS=200",
        "SCRIPT_FILENAME=" + script,
        "PHP_DOCUMENT_ROOT=" + folder,
    };
    return RunCgi(req, run);
}

CgiResponse PhpBridge::ServeAdmin(const PortalRequest& req) const {
    std::string script = LastPathElement(req.path);
    // Both "/admin" and "/admin/" end in "admin"; without this case it would be run as a script of
    // that name.
    if (script == "admin") {
        CgiResponse redirect;
        redirect.status = 302;
        redirect.headers.emplace_back("Location", ResolveRedirect(req.path, "index.php"));
        return redirect;
    }
    PhpRunSettings settings = settings_();
    std::string folder = JoinFolder(portal_base_dir_, "admin/");
    CgiRun run = RunIn(settings, folder);
    run.run_env = {"REDIRECT_STATUS=200", "SCRIPT_FILENAME=" + script, "PHP_DOCUMENT_ROOT=" + folder};
    return RunCgi(req, run);
}

Result<std::string> PhpBridge::PhpWriteConfig() const {
    PortalRequest req;
    req.path = "write.php";
    CgiResponse res = ServeAdmin(req);
    PhpResponse out{res.status, std::move(res.body)};
    if (out.Status != 200) {
        // The output goes back along with the error, so the caller can still see what the script
        // printed.
        return {std::move(out.Body),
                Error::New(fmt::format("(LookupNumber) write.php returned {}", out.Status))};
    }
    return std::move(out.Body);
}

Result<boost::json::object> PhpBridge::PhpGetJson(const std::string& script_path,
                                                  const configs::UserData& user, PortalRequest req) const {
    req.path = script_path;
    CgiResponse res = ServePhp(user, std::move(req));
    PhpResponse out{res.status, std::move(res.body)};
    if (out.Status != 200) {
        return Error::New(fmt::format("(PhpGetJson) {} returned {}", script_path, out.Status));
    }
    boost::system::error_code ec;
    // With ec given, bad input sets an error instead of throwing; an empty body is an error too.
    boost::json::value v = boost::json::parse(out.Body, ec);
    if (ec) return Error::New(ec.message()).Wrap("PhpGetJson");
    if (!v.is_object()) {
        return Error::New(fmt::format("json: cannot unmarshal {} into an object", JsonKind(v)))
            .Wrap("PhpGetJson");
    }
    return std::move(v.as_object());
}

}  // namespace quodex::web
