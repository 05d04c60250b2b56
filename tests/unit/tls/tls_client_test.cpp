#include "tls/tls_client.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "support/fake_apns_gateway.hpp"
#include "support/fake_gcm_endpoint.hpp"
#include "support/throwaway_ca.hpp"

namespace quodex::tls {
namespace {

using testing::ThrowawayCa;

TEST(SplitHostPort, Cases) {
    struct Case {
        std::string endpoint;
        std::string host;
        std::string port;  // empty: an error is expected
    };
    const Case cases[] = {
        {"gateway.push.apple.com:2195", "gateway.push.apple.com", "2195"},
        {"127.0.0.1:2195", "127.0.0.1", "2195"},
        {"[::1]:2195", "::1", "2195"},
        {"gateway.push.apple.com", "", ""},
        {"host:", "", ""},
        {":2195", "", ""},
        {"::1:2195", "", ""},
        {"[::1]", "", ""},
    };
    for (const auto& c : cases) {
        auto r = SplitHostPort(c.endpoint);
        if (c.port.empty()) {
            EXPECT_FALSE(r.ok()) << c.endpoint;
            EXPECT_TRUE(r.err.text().starts_with("(SplitHostPort) ")) << r.err.text();
        } else {
            ASSERT_TRUE(r.ok()) << c.endpoint << ": " << r.err.text();
            EXPECT_EQ(r.value.first, c.host);
            EXPECT_EQ(r.value.second, c.port);
        }
    }
}

// Without MSG_NOSIGNAL the second write would raise SIGPIPE and end this test program.
TEST(SocketBio, WritingToAClosedPeerFailsWithoutSignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    BIO* bio = NewSocketBio(fds[0]);
    ASSERT_NE(bio, nullptr);
    for (int i = 0; i < 2; ++i) {
        std::size_t written = 0;
        EXPECT_NE(BIO_write_ex(bio, "frame", 5, &written), 1);
    }
    EXPECT_EQ(GetSocketBioStatus(bio).last_errno, EPIPE);
    EXPECT_FALSE(BIO_should_retry(bio));
    BIO_free(bio);
    ::close(fds[0]);
}

TEST(SocketBio, ReportsTheEndOfTheStream) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    ::close(fds[1]);
    BIO* bio = NewSocketBio(fds[0]);
    char buf[8];
    std::size_t n = 0;
    ASSERT_EQ(BIO_read_ex(bio, buf, sizeof buf, &n), 1);
    EXPECT_EQ(std::string(buf, n), "ab");
    EXPECT_FALSE(GetSocketBioStatus(bio).eof);
    EXPECT_NE(BIO_read_ex(bio, buf, sizeof buf, &n), 1);
    EXPECT_TRUE(GetSocketBioStatus(bio).eof);
    EXPECT_EQ(BIO_eof(bio), 1);
    BIO_free(bio);
    ::close(fds[0]);
}

TEST(ClientContext, RefusesAMissingTrustFile) {
    auto ctx = ClientContext::New("", "", "/nonexistent/roots.pem");
    ASSERT_FALSE(ctx.ok());
    EXPECT_NE(ctx.err.text().find("/nonexistent/roots.pem"), std::string::npos) << ctx.err.text();
}

// The name the caller asked for decides, whichever form it has: a certificate for other names is
// refused even when its chain is good.
TEST(Connection, VerifiesTheNameTheCallerAskedFor) {
    const ThrowawayCa& ca = ThrowawayCa::Shared();
    testing::FakeGcmEndpoint good(ca);
    testing::FakeGcmEndpoint wrong(ca.wrong_name_server());
    good.Start();
    wrong.Start();
    auto ctx = ClientContext::New("", "", ca.ca().cert_file.string());
    ASSERT_TRUE(ctx.ok()) << ctx.err.text();
    struct Case {
        std::string host;
        std::uint16_t port;
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1", good.port(), true},
        {"localhost", good.port(), true},
        {"127.0.0.1", wrong.port(), false},
        {"localhost", wrong.port(), false},
    };
    for (const auto& c : cases) {
        auto conn = Connection::Open(*ctx.value, c.host, std::to_string(c.port),
                                     Clock::now() + std::chrono::seconds(10));
        EXPECT_EQ(conn.ok(), c.ok) << c.host << ":" << c.port << " " << conn.err.text();
        if (!c.ok) {
            EXPECT_NE(conn.err.text().find("mismatch"), std::string::npos) << conn.err.text();
        }
    }
}

TEST(Connection, ReadTimesOutWhenNothingArrives) {
    const ThrowawayCa& ca = ThrowawayCa::Shared();
    testing::FakeGcmEndpoint endpoint(ca);  // waits for a whole request before it says anything
    endpoint.Start();
    auto ctx = ClientContext::New("", "", ca.ca().cert_file.string());
    ASSERT_TRUE(ctx.ok());
    auto conn = Connection::Open(*ctx.value, "127.0.0.1", std::to_string(endpoint.port()),
                                 Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(conn.ok()) << conn.err.text();
    std::uint8_t buf[6];
    ReadOutcome got = conn.value->ReadSome(buf, Clock::now() + std::chrono::milliseconds(50));
    EXPECT_TRUE(got.timed_out);
    EXPECT_FALSE(got.closed);
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_TRUE(got.err);
}

// OpenSSL fills a certificate's cached extension data the first time a chain through it is checked,
// and two threads doing that at once for the same shared root write it twice while the other
// reads. Every thread here makes its first handshake with a context that has not been used yet;
// under ThreadSanitizer a context that leaves that first fill to its connections is reported.
TEST(Connection, FirstHandshakesFromManyThreadsShareOneContext) {
    const ThrowawayCa& ca = ThrowawayCa::Shared();
    struct Case {
        std::string name;
        std::function<std::uint16_t()> start;  // starts a peer, returns its port
        const testing::PemPair* client;        // nullptr: no client certificate
    };
    std::unique_ptr<testing::FakeGcmEndpoint> gcm;
    std::unique_ptr<testing::FakeApnsGateway> apns;
    const Case cases[] = {
        {"server certificate only",
         [&] {
             gcm = std::make_unique<testing::FakeGcmEndpoint>(ca);
             gcm->Start();
             return gcm->port();
         },
         nullptr},
        {"client certificate too",
         [&] {
             apns = std::make_unique<testing::FakeApnsGateway>(ca);
             apns->Start();
             return apns->port();
         },
         &ca.client()},
    };
    constexpr int kThreads = 6;
    for (const auto& c : cases) {
        std::string port = std::to_string(c.start());
        auto ctx = c.client != nullptr
                       ? ClientContext::New(c.client->cert_pem, c.client->key_pem, ca.ca().cert_file.string())
                       : ClientContext::New("", "", ca.ca().cert_file.string());
        ASSERT_TRUE(ctx.ok()) << c.name << ": " << ctx.err.text();
        std::latch go(kThreads);
        std::vector<std::string> errors(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                go.arrive_and_wait();
                auto conn = Connection::Open(*ctx.value, "localhost", port, Clock::now() + std::chrono::seconds(20));
                if (!conn.ok()) errors[static_cast<std::size_t>(t)] = conn.err.text();
            });
        }
        for (auto& th : threads) th.join();
        for (const auto& e : errors) EXPECT_EQ(e, "") << c.name;
    }
}

}  // namespace
}  // namespace quodex::tls
