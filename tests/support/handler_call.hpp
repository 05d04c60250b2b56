#pragma once
// Calls an HTTP handler directly, without a socket, as if the request came from `remote`, and
// returns the bytes of the answer it wrote.
#include <gtest/gtest.h>

#include <boost/beast/http/message_generator.hpp>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "webserver/http_context.hpp"
#include "webserver/router.hpp"

namespace quodex::testing {

// Stands in for the connection: keeps the bytes of the answer.
struct CapturingLink : web::detail::HttpConnectionLink {
    std::string bytes;
    void Deliver(boost::beast::http::message_generator response) override {
        boost::beast::error_code ec;
        while (!response.is_done()) {
            auto buffers = response.prepare(ec);
            ASSERT_FALSE(ec);
            std::size_t n = 0;
            for (const auto& b : buffers) {
                bytes.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            response.consume(n);
        }
    }
    bool RunningOnConnectionStrand() const override { return true; }
    web::detail::ReleasedStream Release() override { throw std::logic_error("not in this test"); }
};

inline std::string CallHandler(const web::HttpHandler& handler, const std::string& target,
                               web::RemoteAddress remote, const std::map<std::string, std::string>& headers = {}) {
    auto link = std::make_shared<CapturingLink>();
    web::HttpContext::Request req(boost::beast::http::verb::get, target, 11);
    for (const auto& [name, value] : headers) req.set(name, value);
    auto ctx = std::make_shared<web::HttpContext>(std::move(req), target, "", target, std::move(remote), link);
    handler(ctx);
    ctx.reset();
    return link->bytes;
}

}  // namespace quodex::testing
