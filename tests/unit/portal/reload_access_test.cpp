// "/reload" from elsewhere than this host: only for the portal's administrator.
#include <gtest/gtest.h>

#include "main/reload_handler.hpp"
#include "support/handler_call.hpp"

namespace quodex::app {
namespace {

namespace http = boost::beast::http;

// Sends one request for /reload and returns only the status line of the answer. An empty cookie
// sends no Cookie header at all.
std::string Call(const web::HttpHandler& handler, const std::string& ip, bool loopback,
                 const std::string& cookie) {
    std::map<std::string, std::string> headers;
    if (!cookie.empty()) headers["Cookie"] = cookie;
    std::string bytes = testing::CallHandler(handler, "/reload", web::RemoteAddress{ip, 40000, loopback}, headers);
    return bytes.substr(0, bytes.find("\r\n"));
}

TEST(ReloadAccess, AdministratorFromAnywhereOthersOnlyFromThisHost) {
    int rereads = 0;
    std::vector<std::string> asked;
    int blocking_jobs = 0;
    // The handler gets three callbacks: the rereading itself, a runner for blocking work, and the
    // administrator check. They record their calls in the locals above.
    auto handler = ReloadHandler([&] {
        ++rereads;
        return Error();
    },
                                 [&](std::function<void()> job) {
                                     // The job runs at once on this thread, so the counters are
                                     // final when Call returns.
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
    // The two refused requests must not have reread anything.
    EXPECT_EQ(rereads, 1);
    // One job for each of the three remote requests, refused or not.
    EXPECT_EQ(blocking_jobs, 3) << "the administrator check may run a child process: off the I/O thread";

    EXPECT_EQ(Call(handler, "127.0.0.1", true, ""), "HTTP/1.1 200 OK");
    EXPECT_EQ(rereads, 2);
    // The fourth request, from the loopback address, adds no entry here: it is allowed before the
    // administrator check is reached.
    EXPECT_EQ(asked, (std::vector<std::string>{"session=admin", "session=user", ""}))
        << "this host is not asked";
}

}  // namespace
}  // namespace quodex::app
