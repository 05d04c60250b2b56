#include "main/reload_handler.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>

#include "webserver/http_context.hpp"

namespace quodex::app {
namespace {

namespace http = boost::beast::http;

// Stands in for the connection: keeps the bytes of the answer.
struct CapturingLink : web::detail::HttpConnectionLink {
    std::string bytes;
    void Deliver(http::message_generator response) override {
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
    boost::beast::tcp_stream Release() override { throw std::logic_error("not in this test"); }
};

std::string Call(const web::HttpHandler& handler, std::string ip, bool loopback) {
    auto link = std::make_shared<CapturingLink>();
    web::HttpContext::Request req(http::verb::get, "/reload", 11);
    auto ctx = std::make_shared<web::HttpContext>(std::move(req), "/reload", "", "/reload",
                                                  web::RemoteAddress{std::move(ip), 40000, loopback}, link);
    handler(ctx);
    ctx.reset();
    return link->bytes;
}

TEST(ReloadHandler, OnlyThisHostMayRereadTheConfiguration) {
    int rereads = 0;
    int blocking_jobs = 0;
    auto handler = ReloadHandler([&] { ++rereads; },
                                 [&](std::function<void()> job) {
                                     ++blocking_jobs;
                                     job();
                                 });

    std::string from_local = Call(handler, "127.0.0.1", true);
    EXPECT_EQ(rereads, 1);
    EXPECT_EQ(blocking_jobs, 1) << "the files are read off the I/O thread";
    EXPECT_EQ(from_local.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << from_local;
    EXPECT_NE(from_local.find("Content-Length: 0\r\n"), std::string::npos) << from_local;

    std::string from_lan = Call(handler, "192.0.2.7", false);
    EXPECT_EQ(rereads, 1) << "a peer on the network cannot make the server re-read (or stop on) its files";
    EXPECT_EQ(from_lan.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << from_lan;
}

}  // namespace
}  // namespace quodex::app
