/*
 * Brings one request to a single outcome: an answer, or the handover of its connection. Each way
 * there goes through one atomic switch out of the open state, and only the caller that wins it
 * delivers through the link or releases the stream. Typed responses are completed with headers,
 * version and length before the switch, while generated ones go out as built. A context destroyed
 * while still open answers for itself. The switch does not guard the default headers or the
 * request, so the headers must be set before another thread may answer.
 */
#include "webserver/http_context.hpp"

#include "util/html_escape.hpp"
#include "util/log.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <stdexcept>
#include <utility>

namespace quodex::web {
namespace http = boost::beast::http;


// `link` must not be null: even the destructor may answer through it.
HttpContext::HttpContext(Request request, std::string path, std::string query, std::string pattern,
                         RemoteAddress remote, std::shared_ptr<detail::HttpConnectionLink> link, bool secure)
    : request_(std::move(request)),
      path_(std::move(path)),
      query_(std::move(query)),
      pattern_(std::move(pattern)),
      remote_(std::move(remote)),
      link_(std::move(link)),
      secure_(secure) {}

HttpContext::~HttpContext() {
    if (state_.load() != kOpen) return;
    log::Printf("HTTP: the handler of {} {} gave no response", std::string_view(request_.method_string()),
                std::string_view(request_.target()));
    Response res{Status::internal_server_error, request_.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(http::obsolete_reason(Status::internal_server_error));
    // TryRespond rather than Respond, because a logic_error leaving a destructor would end the
    // program.
    TryRespond(std::move(res));
}

namespace {

// Whether a Set-Cookie value has the Secure attribute already.
bool HasSecureAttribute(std::string_view set_cookie) {
    // Starting at the first ";" keeps the cookie's own name and value out of the comparison:
    // "Secure=1; Path=/" does not have the attribute.
    std::size_t pos = set_cookie.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = set_cookie.substr(pos + 1);
        std::size_t next = rest.find(';');
        std::string_view attribute = rest.substr(0, next);
        while (!attribute.empty() && attribute.front() == ' ') attribute.remove_prefix(1);
        while (!attribute.empty() && attribute.back() == ' ') attribute.remove_suffix(1);
        if (boost::beast::iequals(attribute, "Secure")) return true;
        if (next == std::string_view::npos) break;
        // `next` counts from `rest`, which begins at pos + 1. In "a=1; Path=/; Secure" pos moves
        // from 3 to 3 + 1 + 7 = 11, the second ";".
        pos += 1 + next;
    }
    return false;
}

}  // namespace

// A cookie set over an encrypted connection must never travel over a plain one: a session
// cookie seen in clear text could be replayed by anyone on the path.
void HttpContext::MarkCookiesSecure(Response& res) {
    // The values are copied out first, since erase destroys the fields the iterators point to.
    std::vector<std::string> cookies;
    auto [it, end] = res.equal_range(http::field::set_cookie);
    for (; it != end; ++it) cookies.emplace_back(it->value());
    if (cookies.empty()) return;
    res.erase(http::field::set_cookie);
    for (std::string& cookie : cookies) {
        if (!HasSecureAttribute(cookie)) cookie += "; Secure";
        // insert adds a further field of the same name; set would replace the cookies before it
        // and leave only the last.
        res.insert(http::field::set_cookie, cookie);
    }
}

bool HttpContext::Claim(State to) {
    int expected = kOpen;
    // Succeeds for one caller only, whatever the number of threads, since nothing ever sets the
    // state back to kOpen.
    return state_.compare_exchange_strong(expected, to);
}

void HttpContext::SetDefaultHeader(std::string name, std::string value) {
    for (auto& [field, v] : default_headers_) {
        // Names compare without case: "cache-control" replaces the value stored under
        // "Cache-Control", which keeps its first spelling.
        if (boost::beast::iequals(field, name)) {
            v = std::move(value);
            return;
        }
    }
    default_headers_.emplace_back(std::move(name), std::move(value));
}

HttpContext::Response HttpContext::Prepare(Response res) const {
    // Defaults go in before the cookies are marked, so that a Set-Cookie among them gets the
    // attribute as well.
    ApplyDefaultHeaders(res);
    if (secure_) MarkCookiesSecure(res);
    // keep_alive() read under the handler's own version tells whether it asked to close.
    bool keep_alive = res.keep_alive() && request_.keep_alive();
    // The version must be set before keep_alive, which writes the Connection header by it:
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 the other way round.
    res.version(request_.version());
    res.keep_alive(keep_alive);
    auto code = res.result_int();
    if ((code >= 100 && code < 200) || code == 204 || code == 304) {
        // No body allowed; a 304 may still name the size of what it stands for.
        res.body().clear();
        if (code != 304) res.erase(http::field::content_length);
    } else {
        res.prepare_payload();
    }
    // Cleared only after the length is set, so a HEAD for a page of 1200 bytes still reports
    // Content-Length: 1200.
    if (request_.method() == http::verb::head) res.body().clear();
    return res;
}

void HttpContext::Respond(Response response) {
    if (!TryRespond(std::move(response))) {
        throw std::logic_error("HttpContext: the request is already answered or taken over");
    }
}

bool HttpContext::TryRespond(Response response) {
    // Only spares the work of preparing; another thread may still answer in between, and Claim
    // below decides.
    if (answered()) return false;
    http::message_generator prepared(Prepare(std::move(response)));
    // Claimed after the response is complete: should preparing throw, the request is still open
    // and the destructor can send its 500.
    if (!Claim(kAnswered)) return false;
    link_->Deliver(std::move(prepared));
    return true;
}

void HttpContext::Respond(http::message_generator response) {
    // A generator does not expose its header fields, so nothing from Prepare can be applied here.
    if (!Claim(kAnswered)) {
        throw std::logic_error("HttpContext: a generated response after the request was answered or taken");
    }
    link_->Deliver(std::move(response));
}

void HttpContext::RespondText(Status status, std::string_view content_type, std::string body) {
    Response res{status, request_.version()};
    // With an empty type the field stays unset, and a default Content-Type can fill it.
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    Respond(std::move(res));
}

void HttpContext::RespondStatus(Status status) {
    RespondText(status, "text/plain; charset=utf-8", std::string(http::obsolete_reason(status)));
}

void HttpContext::RespondRedirect(Status status, std::string_view location) {
    Response res{status, request_.version()};
    res.set(http::field::location, location);
    auto method = request_.method();
    if (method == http::verb::get || method == http::verb::head) {
        res.set(http::field::content_type, "text/html; charset=utf-8");
    }
    if (method == http::verb::get) {
        // The location lands inside a quoted attribute, where an unescaped quote would end the
        // href early.
        res.body() = "<a href=\"" + HtmlEscape(location) + "\">" +
                     std::string(http::obsolete_reason(status)) + "</a>.\n";
    }
    Respond(std::move(res));
}

HttpContext::TakenStream HttpContext::TakeStream() {
    // Checked before the claim, so that a call from the wrong place leaves the request open to an
    // ordinary answer.
    if (!link_->RunningOnConnectionStrand()) {
        throw std::logic_error("HttpContext::TakeStream called outside the handler");
    }
    if (!Claim(kTaken)) throw std::logic_error("HttpContext::TakeStream after the request was answered");
    detail::ReleasedStream released = link_->Release();
    // The place may be taken only after Release, which is why that is a statement of its own. The
    // state is kTaken by now, so the destructor returns before it would read the moved-out
    // request.
    return TakenStream{std::move(released.stream), std::move(request_), link_->TakePlace(), std::move(released.tls)};
}

}  // namespace quodex::web
