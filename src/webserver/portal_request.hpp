#pragma once
// A request as the portal's logic sees it, free of the HTTP library: handlers copy what they
// need out of the connection's request, and internal runs (the PHP configuration writer, the
// IP-phone directory's data sources) build one of their own.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/form_encoding.hpp"

namespace quodex::web {

class HttpContext;

struct PortalRequest {
    std::string method = "GET";
    std::string path = "/";  // %-decoded and cleaned
    std::string raw_query;   // as sent, without "?"
    std::string proto = "HTTP/1.1";
    std::string host;  // the Host header
    std::string remote_ip;
    std::uint16_t remote_port = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // The first value of header `name` (any case); "" when absent.
    std::string Header(std::string_view name) const;
    // Every Cookie header, joined with "; ".
    std::string CookieHeader() const;
    // The form values: those of a form-encoded body first, then those of the query.
    form::Values Form() const;
};

PortalRequest MakePortalRequest(const HttpContext& ctx);
// The Cookie headers of the connection's request, joined with "; ".
std::string CookieHeader(const HttpContext& ctx);

}  // namespace quodex::web
