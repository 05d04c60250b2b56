// "/reload" from elsewhere than this host: only for the portal's administrator.
#include <gtest/gtest.h>

#include <boost/beast/http/message_generator.hpp>

#include "main/reload_handler.hpp"
#include "webserver/http_context.hpp"

namespace quodex::app {
namespace {

namespace http = boost::beast::http;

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

std::string Call(const web::HttpHandler& handler, const std::string& ip, bool loopback,
                 const std::string& cookie) {
    auto link = std::make_shared<CapturingLink>();
    web::HttpContext::Request req(http::verb::get, "/reload", 11);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    auto ctx = std::make_shared<web::HttpContext>(std::move(req), "/reload", "", "/reload",
                                                  web::RemoteAddress{ip, 40000, loopback}, link);
    handler(ctx);
    ctx.reset();
    return link->bytes.substr(0, link->bytes.find("\r\n"));
}

TEST(ReloadAccess, AdministratorFromAnywhereOthersOnlyFromThisHost) {
    int rereads = 0;
    std::vector<std::string> asked;
    int blocking_jobs = 0;
    auto handler = ReloadHandler([&] { ++rereads; },
                                 [&](std::function<void()> job) {
                                     ++blocking_jobs;
                                     job();
                                 },
                                 [&](const web::HttpContext& ctx) {
                                     std::string cookie(ctx.request()[http::field::cookie]);
                                     asked.push_back(cookie);
                                     return cookie == "session=admin";
                                 });

    EXPECT_EQ(Call(handler, "192.0.2.7", false, "session=admin"), "HTTP/1.1 200 OK");
    EXPECT_EQ(rereads, 1);
    EXPECT_EQ(Call(handler, "192.0.2.7", false, "session=user"), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(Call(handler, "192.0.2.7", false, ""), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(rereads, 1);
    EXPECT_EQ(blocking_jobs, 3) << "the administrator check may run a child process: off the I/O thread";

    EXPECT_EQ(Call(handler, "127.0.0.1", true, ""), "HTTP/1.1 200 OK");
    EXPECT_EQ(rereads, 2);
    EXPECT_EQ(asked, (std::vector<std::string>{"session=admin", "session=user", ""}))
        << "this host is not asked";
}

}  // namespace
}  // namespace quodex::app
