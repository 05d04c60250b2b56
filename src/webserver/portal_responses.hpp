#pragma once
// The shapes of the portal's answers: error texts, redirects and pages. Only handler
// implementation files include this header: it brings in Beast's message types.
#include "util/html_escape.hpp"
#include <chrono>
#include <string>
#include <string_view>

#include "webserver/cgi_run.hpp"
#include "webserver/http_context.hpp"

namespace quodex::web {

using Response = HttpContext::Response;
using Status = HttpContext::Status;

// A plain-text error: the text and a line feed, never sniffed by the browser.
Response ErrorResponse(const HttpContext::Request& req, Status status, std::string_view text);

// A redirect to `location`, which must be escaped already (EscapeUrlPath); GET requests also get
// a small HTML body with the link.
Response RedirectResponse(const HttpContext::Request& req, Status status, std::string_view location);

// A body whose content type is detected from its first bytes (none for an empty body).
Response SniffedResponse(const HttpContext::Request& req, Status status, std::string body);


// A CGI program's answer: its status, headers and body; a redirect without a body gets the
// usual link, a body without a type gets a sniffed one.
Response CgiToResponse(const HttpContext::Request& req, const CgiResponse& cgi);

void AddSetCookie(Response& res, std::string_view set_cookie);

// 429 for a login tried while its address or account must wait, with the time left.
Response TooManyLoginsResponse(const HttpContext::Request& req, std::chrono::seconds retry_after);

// What every answer of the portal carries unless it sets its own: no framing by any page, and a
// content policy that admits scripts, styles, images and connections from the portal's own
// origin only (the bundled pages have no inline code). A private page, one that depends on who
// asks, must not be stored by the browser or any cache either.
void SetPortalHeaders(HttpContext& ctx, bool private_page);
void SetPrivatePage(HttpContext& ctx);

// A decoded path as it may stand in a Location header: unreserved characters and the harmless
// sub-delimiters stay, everything else (controls, blanks, "?", "#", "%", non-ASCII) becomes %XX.
std::string EscapeUrlPath(std::string_view path);

// The target of a redirect to `target` as a browser resolves it from `current_path`: a target
// without a leading "/" is taken relative to the folder of the current path; the result is
// cleaned (its trailing slash kept) and escaped.
std::string ResolveRedirect(std::string_view current_path, std::string_view target);

}  // namespace quodex::web
