/*
 * Sends requests to the /reload handler from a local and a remote peer and checks the answer, the
 * number of rereads and how a failed reread is reported.
 */
#include "main/reload_handler.hpp"

#include <gtest/gtest.h>

#include "support/handler_call.hpp"

namespace quodex::app {
namespace {

// Loopback is passed as a flag of its own, apart from the address text; the port is arbitrary.
std::string Call(const web::HttpHandler& handler, std::string ip, bool loopback) {
    return testing::CallHandler(handler, "/reload", web::RemoteAddress{std::move(ip), 40000, loopback});
}

TEST(ReloadHandler, OnlyThisHostMayRereadTheConfiguration) {
    int rereads = 0;
    int blocking_jobs = 0;
    // The second argument runs the job at once on the same thread, so both counters are final when
    // Call returns.
    auto handler = ReloadHandler(
        [&] {
            ++rereads;
            // An empty Error means success and leads to the 200 answer.
            return Error();
        },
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
    // Still 1 from the first request: the refusal comes before the reread.
    EXPECT_EQ(rereads, 1) << "a peer on the network cannot make the server re-read (or stop on) its files";
    EXPECT_EQ(from_lan.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << from_lan;
}

TEST(ReloadHandler, AFailedRereadIsReportedAndTheProcessGoesOn) {
    auto handler = ReloadHandler([] { return Error::New("open /etc/quodex/users.cfg: Too many open files"); },
                                 [](std::function<void()> job) { job(); });
    std::string answer = Call(handler, "127.0.0.1", true);
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
    // The error text is the body, right after the blank line that ends the headers, with a newline
    // added.
    EXPECT_NE(answer.find("\r\n\r\nopen /etc/quodex/users.cfg: Too many open files\n"), std::string::npos)
        << answer;
}

}  // namespace
}  // namespace quodex::app
