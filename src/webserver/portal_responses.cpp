/*
 * Builds the portal's answers: errors, redirects, pages and the output of CGI programs, plus the
 * headers and escaped paths they need. Each builder returns a complete response in the request's
 * HTTP version, and the handler may still add cookies before sending it. Default headers go on the
 * context instead, so they are set apart from any one response.
 */
#include "webserver/portal_responses.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "webserver/content_type.hpp"
#include "webserver/router.hpp"

namespace quodex::web {
namespace http = boost::beast::http;


Response ErrorResponse(const HttpContext::Request& req, Status status, std::string_view text) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(text) + "\n";
    return res;
}

Response RedirectResponse(const HttpContext::Request& req, Status status, std::string_view location) {
    Response res{status, req.version()};
    res.set(http::field::location, location);
    // HEAD gets the type that GET would get but no body; a redirect after a POST has neither.
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
        res.set(http::field::content_type, "text/html; charset=utf-8");
    }
    if (req.method() == http::verb::get) {
        // The location is escaped a second time, now for HTML, because EscapeUrlPath keeps "&" and
        // "'". The link text is the standard reason, "Found" for 302.
        res.body() = "<a href=\"" + HtmlEscape(location) + "\">" +
                     std::string(http::obsolete_reason(status)) + "</a>.\n";
    }
    return res;
}

Response SniffedResponse(const HttpContext::Request& req, Status status, std::string body) {
    Response res{status, req.version()};
    // The type must be detected before the body is moved away on the next line.
    if (!body.empty()) res.set(http::field::content_type, DetectContentType(body));
    res.body() = std::move(body);
    return res;
}

Response CgiToResponse(const HttpContext::Request& req, const CgiResponse& cgi) {
    auto status = static_cast<Status>(cgi.status);
    std::string location = cgi.Header("Location");
    // A bare redirect is a 3xx with a Location but neither body nor type. Only then is the
    // standard link body supplied; a script that sent its own body or type keeps its answer as it
    // is.
    bool bare_redirect = cgi.status >= 300 && cgi.status < 400 && !location.empty() && cgi.body.empty() &&
                         cgi.Header("Content-Type").empty();
    Response res = bare_redirect ? RedirectResponse(req, status, location) : Response{status, req.version()};
    for (const auto& [name, value] : cgi.headers) {
        // RedirectResponse has already set Location, and inserting it again would send the header
        // twice.
        if (bare_redirect && boost::beast::iequals(name, "Location")) continue;
        // Insert, unlike set, keeps repeated headers, so a script can send several Set-Cookie
        // lines.
        res.insert(name, value);
    }
    if (!bare_redirect) {
        res.body() = cgi.body;
        if (!cgi.body.empty() && cgi.Header("Content-Type").empty()) {
            res.set(http::field::content_type, DetectContentType(cgi.body));
        }
    }
    return res;
}

void AddSetCookie(Response& res, std::string_view set_cookie) {
    // Inserted rather than set, so cookies already in the response stay.
    res.insert(http::field::set_cookie, set_cookie);
}

// The wait is given twice: 30 seconds reads "try again in 30s" in the text and "30" in
// Retry-After, which programs can read.
Response TooManyLoginsResponse(const HttpContext::Request& req, std::chrono::seconds retry_after) {
    const std::string seconds = std::to_string(retry_after.count());
    Response res = ErrorResponse(req, Status::too_many_requests,
                                 "Too many failed logins; try again in " + seconds + "s");
    res.set(http::field::retry_after, seconds);
    return res;
}

void SetPortalHeaders(HttpContext& ctx, bool private_page) {
    static constexpr std::string_view kContentPolicy =
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
        "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
    ctx.SetDefaultHeader("Content-Security-Policy", std::string(kContentPolicy));
    // Says the same as frame-ancestors 'none' above, for browsers that do not know that directive.
    ctx.SetDefaultHeader("X-Frame-Options", "DENY");
    if (private_page) SetPrivatePage(ctx);
}

void SetPrivatePage(HttpContext& ctx) {
    ctx.SetDefaultHeader("Cache-Control", "no-store");
}

std::string ResolveRedirect(std::string_view current_path, std::string_view target) {
    if (!target.empty() && target.front() == '/') return EscapeUrlPath(CleanPath(target));
    std::string base(current_path);
    // A path ending in "/" is its own folder; otherwise the last segment is cut off. From
    // "/admin/users" the target "edit" gives "/admin/edit", and from "/admin/users/" it gives
    // "/admin/users/edit". An empty path counts as "/".
    if (base.empty() || base.back() != '/') {
        std::size_t slash = base.rfind('/');
        base = slash == std::string::npos ? "/" : base.substr(0, slash + 1);
    }
    return EscapeUrlPath(CleanPath(base + std::string(target)));
}

// Expects a decoded path: "%" is itself escaped, so passing "%20" would give "%2520".
std::string EscapeUrlPath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kKeep = "-_.~$&+,/:;=@!*'()";
    std::string out;
    out.reserve(path.size());
    // Unsigned, so bytes above 0x7F give valid indexes into kHex. A blank (0x20) becomes "%20",
    // and a UTF-8 "é" becomes "%C3%A9".
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    kKeep.find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace quodex::web
