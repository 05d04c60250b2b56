/*
 * Copies a connection's request into a plain PortalRequest and answers questions about its
 * headers, cookies and form values. MakePortalRequest fills the record once; after that its
 * methods work on the copy alone. The free CookieHeader reads the connection's request directly,
 * for callers that need nothing else.
 */
#include "webserver/portal_request.hpp"

#include <boost/beast/core/string.hpp>

#include "webserver/http_context.hpp"

namespace quodex::web {

// A header that is present but empty also gives "", so callers cannot tell it from an absent one.
std::string PortalRequest::Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (boost::beast::iequals(k, name)) return v;
    }
    return "";
}

std::string PortalRequest::CookieHeader() const {
    std::string out;
    for (const auto& [k, v] : headers) {
        if (!boost::beast::iequals(k, "Cookie")) continue;
        // "; " is the separator inside a Cookie header too, so "a=1" and "b=2" become "a=1; b=2",
        // which reads as one header.
        if (!out.empty()) out.append("; ");
        out.append(v);
    }
    return out;
}

form::Values PortalRequest::Form() const {
    form::Values values;
    std::string type = Header("Content-Type");
    // Drops parameters such as "; charset=UTF-8"; without a ";" the whole value is kept. The view
    // points into `type`, which must stay alive and unchanged while it is used.
    std::string_view media = std::string_view(type).substr(0, type.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    // With other methods a body is ignored, even one of the form type.
    bool form_body = (method == "POST" || method == "PUT" || method == "PATCH") &&
                     boost::beast::iequals(media, "application/x-www-form-urlencoded");
    if (form_body) values = form::ParseQuery(body);
    // Query values are appended, so a=1 in the body and a=2 in the query give {"1", "2"}.
    for (auto& [k, vs] : form::ParseQuery(raw_query)) {
        auto& into = values[k];
        into.insert(into.end(), vs.begin(), vs.end());
    }
    return values;
}

std::string CookieHeader(const HttpContext& ctx) {
    std::string out;
    for (const auto& field : ctx.request()) {
        if (!boost::beast::iequals(field.name_string(), "Cookie")) continue;
        if (!out.empty()) out.append("; ");
        out.append(field.value());
    }
    return out;
}

PortalRequest MakePortalRequest(const HttpContext& ctx) {
    const auto& req = ctx.request();
    PortalRequest r;
    r.method = std::string(req.method_string());
    r.path = ctx.path();
    r.raw_query = ctx.query();
    r.proto = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.remote_ip = ctx.remote().ip;
    r.remote_port = ctx.remote().port;
    for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Header() searches r.headers, so this has to come after the loop that fills them.
    r.host = r.Header("Host");
    r.body = req.body();
    return r;
}

}  // namespace quodex::web
