// The HTTP server over TLS, redirects to HTTPS, and the client address and Secure cookies as
// they follow from the connection and from trusted proxies.
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "support/http_client.hpp"
#include "support/https_client.hpp"
#include "support/temp_dir.hpp"
#include "support/throwaway_ca.hpp"
#include "webserver/client_address.hpp"
#include "webserver/http_context.hpp"
#include "webserver/http_server.hpp"
#include "webserver/router.hpp"
#include "webserver/tls_context.hpp"
#include "webserver/tls_stream.hpp"

namespace quodex::web {
namespace {

using namespace std::chrono_literals;
using quodex::testing::HttpGet;
using quodex::testing::HttpHeaders;
using quodex::testing::HttpReply;
using quodex::testing::HttpsGet;
using quodex::testing::ProbeTls;
using quodex::testing::ThrowawayCa;
using quodex::testing::TlsClientOptions;
using Status = HttpContext::Status;

// Runs one router behind two servers, one over TLS and one over plain HTTP, so that a test can
// send the same request to both and compare the answers. The handlers report what the server made
// of the connection: the client address, the secure flag, the cookies and the kind of stream.
// Start must come first in a test, because it creates the servers, and TrustProxies may follow
// while they run. Both servers share one io_context, driven by two threads that TearDown joins
// after stopping the servers.
class HttpsServerTest : public ::testing::Test {
  protected:
    HttpsServerTest() {
        // Puts the server's whole view of the client in one line, so a single string comparison
        // covers the resolved address, the direct peer and both flags.
        router.Handle("/who", [](std::shared_ptr<HttpContext> ctx) {
            const auto& r = ctx->remote();
            ctx->RespondText(Status::ok, "text/plain",
                             r.ip + " loopback=" + (r.loopback ? "1" : "0") + " forwarded=" + (r.forwarded ? "1" : "0") +
                                 " peer=" + r.peer_ip + " secure=" + (ctx->secure() ? "1" : "0"));
        });
        router.Handle("/login", [](std::shared_ptr<HttpContext> ctx) {
            // The 11 is HTTP/1.1 in Beast's notation.
            HttpContext::Response res{Status::ok, 11};
            res.insert(boost::beast::http::field::set_cookie, "session=abc; Path=/; HttpOnly; SameSite=Lax");
            // Uses insert, since set would replace the first cookie. This one already carries the
            // attribute in lower case, which lets the test see that it isn't added twice.
            res.insert(boost::beast::http::field::set_cookie, "already=1; secure; Path=/");
            res.body() = "in";
            ctx->Respond(std::move(res));
        });
        router.Handle("/take", [](std::shared_ptr<HttpContext> ctx) {
            auto taken = ctx->TakeStream();
            // The handler writes raw bytes after taking the stream, so it has to supply the status
            // line and an exact Content-Length itself: "taken/tls" is 9 bytes and "taken/plain" is
            // 11.
            std::string_view answer = taken.tls ? "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ntaken/tls"
                                                : "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\ntaken/plain";
            boost::system::error_code ec;
            if (taken.tls) {
                boost::asio::write(taken.tls->stream, boost::asio::buffer(answer.data(), answer.size()), ec);
            } else {
                boost::asio::write(taken.stream.socket(), boost::asio::buffer(answer.data(), answer.size()), ec);
            }
        });
        tls_options.ca_file = ca.ca().cert_file.string();
    }

    // An empty redirect_port leaves the plain server serving the routes itself. Both servers
    // listen on port 0, so the system picks free ports and tests must read them back through
    // port().
    void Start(const std::string& redirect_port = "") {
        Error err = tls->Load(ca.server().cert_file.string(), ca.server().key_file.string());
        ASSERT_FALSE(err) << err.text();
        https = std::make_unique<HttpServer>(ioc, router);
        https->UseTls(tls);
        ASSERT_FALSE(https->Listen("127.0.0.1", "0"));
        plain = std::make_unique<HttpServer>(ioc, router);
        if (!redirect_port.empty()) plain->RedirectToHttps(redirect_port);
        ASSERT_FALSE(plain->Listen("127.0.0.1", "0"));
        // The threads start after both Listen calls, because run() returns as soon as its
        // io_context has no work.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }

    // Gives both servers the same immutable list, replacing any earlier one. Start must have run,
    // since both server pointers are dereferenced here.
    void TrustProxies(const std::vector<std::string>& entries) {
        auto parsed = TrustedProxies::Parse(entries);
        ASSERT_FALSE(parsed.err) << parsed.err.text();
        auto shared = std::make_shared<const TrustedProxies>(parsed.value);
        https->SetTrustedProxies(shared);
        plain->SetTrustedProxies(shared);
    }

    void TearDown() override {
        for (auto* server : {https.get(), plain.get()}) {
            // A server is still null if an assertion ended Start early.
            if (!server) continue;
            // The callback shares ownership of the promise, so a stop that completes after the 10
            // second wait still has a valid promise to set.
            auto done = std::make_shared<std::promise<void>>();
            auto stopped = done->get_future();
            server->Stop([done] { done->set_value(); });
            EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
        }
        // Joining comes after both stops because nothing calls ioc.stop(): the threads leave run()
        // only when the work has run out.
        for (auto& t : threads) t.join();
    }

    const ThrowawayCa& ca = ThrowawayCa::Shared();
    TlsClientOptions tls_options;
    // Declared before the servers, as is the router, so that both outlive them: members are
    // destroyed in reverse order.
    boost::asio::io_context ioc;
    Router router;
    std::shared_ptr<TlsServerContext> tls = std::make_shared<TlsServerContext>();
    std::unique_ptr<HttpServer> https;
    std::unique_ptr<HttpServer> plain;
    std::vector<std::thread> threads;
};

TEST_F(HttpsServerTest, ServesTheSameRoutesOverTlsOnly) {
    Start();
    HttpReply r = HttpsGet(https->port(), "/who", tls_options);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "127.0.0.1 loopback=1 forwarded=0 peer=127.0.0.1 secure=1");
    r = HttpGet(plain->port(), "/who");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "127.0.0.1 loopback=1 forwarded=0 peer=127.0.0.1 secure=0");
    // Plain HTTP on the TLS port gets no page.
    EXPECT_NE(HttpGet(https->port(), "/who").status, 200);
    // A server certificate the client does not trust fails the handshake.
    TlsClientOptions other = tls_options;
    // Changes what the client trusts and leaves the server alone: with this file as its CA, the
    // client can't verify the server's usual certificate.
    other.ca_file = ca.untrusted_server().cert_file.string();
    EXPECT_NE(HttpsGet(https->port(), "/who", other).error, "");
}

TEST_F(HttpsServerTest, OffersTls12AndNewerOnly) {
    Start();
    struct Case {
        int max_version;
        std::string version;  // empty: refused
    };
    // The version caps the client's offer, and 0 means no cap in OpenSSL. A client capped at TLS
    // 1.2 must therefore get exactly that, while an uncapped one ends up at TLS 1.3.
    const Case cases[] = {{TLS1_VERSION, ""}, {TLS1_1_VERSION, ""}, {TLS1_2_VERSION, "TLSv1.2"}, {0, "TLSv1.3"}};
    for (const auto& c : cases) {
        TlsClientOptions o = tls_options;
        o.max_version = c.max_version;
        auto probe = ProbeTls(https->port(), o);
        if (c.version.empty()) {
            EXPECT_NE(probe.error, "") << "max " << c.max_version << " accepted as " << probe.version;
        } else {
            EXPECT_EQ(probe.error, "") << c.max_version;
            EXPECT_EQ(probe.version, c.version);
        }
    }
}

TEST_F(HttpsServerTest, MarksCookiesSecureOverTlsAndNotOverPlainHttp) {
    Start();
    HttpReply r = HttpsGet(https->port(), "/login", tls_options);
    ASSERT_EQ(r.status, 200) << r.error;
    // Repeated headers are compared as one string joined by a newline. Only the first cookie gains
    // "; Secure"; the second stays as the handler wrote it.
    EXPECT_EQ(r.headers["set-cookie"], "session=abc; Path=/; HttpOnly; SameSite=Lax; Secure\nalready=1; secure; Path=/");
    r = HttpGet(plain->port(), "/login");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.headers["set-cookie"], "session=abc; Path=/; HttpOnly; SameSite=Lax\nalready=1; secure; Path=/");
    // A trusted proxy that took the request over HTTPS counts as TLS; anyone else's word does not.
    r = HttpGet(plain->port(), "/login", {{"X-Forwarded-Proto", "https"}});
    EXPECT_EQ(r.headers["set-cookie"].find("Lax; Secure"), std::string::npos);
    TrustProxies({"127.0.0.1"});
    r = HttpGet(plain->port(), "/login", {{"X-Forwarded-Proto", "https"}});
    // The trailing newline ties the match to the first cookie, with the second one following it.
    EXPECT_NE(r.headers["set-cookie"].find("Lax; Secure\n"), std::string::npos) << r.headers["set-cookie"];
}

TEST_F(HttpsServerTest, BelievesForwardedForFromTrustedProxiesOnly) {
    Start();
    const HttpHeaders xff = {{"X-Forwarded-For", "198.51.100.7"}};
    // Round 0 has no list, round 1 a list without the peer, and round 2 a range that covers
    // 127.0.0.1. The header is the same throughout, so only the list can change the answer. In
    // round 2 loopback turns to 0 because it follows the forwarded address, while peer still shows
    // the real connection.
    for (int round = 0; round < 3; ++round) {
        if (round == 1) TrustProxies({"10.0.0.1"});
        if (round == 2) TrustProxies({"127.0.0.0/8"});
        std::string expected = round < 2 ? "127.0.0.1 loopback=1 forwarded=0 peer=127.0.0.1"
                                         : "198.51.100.7 loopback=0 forwarded=1 peer=127.0.0.1";
        HttpReply r = HttpGet(plain->port(), "/who", xff);
        EXPECT_EQ(r.body, expected + " secure=0") << round;
        r = HttpsGet(https->port(), "/who", tls_options, xff);
        EXPECT_EQ(r.body, expected + " secure=1") << round;
    }
    // The list may be replaced at any time.
    TrustProxies({});
    EXPECT_EQ(HttpGet(plain->port(), "/who", xff).body, "127.0.0.1 loopback=1 forwarded=0 peer=127.0.0.1 secure=0");
}

TEST_F(HttpsServerTest, RedirectsPlainHttpFromOtherHostsToHttps) {
    Start("8443");
    TrustProxies({"127.0.0.1"});
    struct Case {
        std::string method;
        HttpHeaders headers;
        int status;
        std::string location;
    };
    // The redirect replaces the port in Host, so pbx.example:8080 becomes pbx.example:8443, and
    // keeps the path, the query and IPv6 brackets. GET gets 301, while POST gets 308, which
    // obliges the client to repeat the method and body. Nothing needs to listen on 8443, as only
    // the Location text is compared.
    const Case cases[] = {
        // From this host: served.
        {"GET", {}, 200, ""},
        // A client elsewhere (as a trusted proxy names it): sent to HTTPS, with its Host.
        {"GET", {{"X-Forwarded-For", "198.51.100.7"}, {"Host", "pbx.example:8080"}}, 301,
         "https://pbx.example:8443/who?a=1"},
        {"POST", {{"X-Forwarded-For", "198.51.100.7"}, {"Host", "pbx.example"}}, 308,
         "https://pbx.example:8443/who?a=1"},
        {"GET", {{"X-Forwarded-For", "198.51.100.7"}, {"Host", "[2001:db8::1]:80"}}, 301,
         "https://[2001:db8::1]:8443/who?a=1"},
        // A Host that is no host name is not sent back.
        {"GET", {{"X-Forwarded-For", "198.51.100.7"}, {"Host", "evil.example/x"}}, 400, ""},
        // The proxy took the request over HTTPS already.
        {"GET", {{"X-Forwarded-For", "198.51.100.7"}, {"X-Forwarded-Proto", "https"}}, 200, ""},
    };
    for (const auto& c : cases) {
        HttpReply r = HttpGet(plain->port(), "/who?a=1", c.headers, c.method);
        EXPECT_EQ(r.status, c.status) << c.method << " " << r.error;
        EXPECT_EQ(r.headers["location"], c.location);
    }
    // The HTTPS side never redirects.
    EXPECT_EQ(HttpsGet(https->port(), "/who", tls_options, {{"X-Forwarded-For", "198.51.100.7"}}).status, 200);
}

TEST_F(HttpsServerTest, HandsTheTlsStreamOverOnTakeStream) {
    Start();
    // The body comes from the branch the handler took, so it shows whether TakeStream handed over
    // a TLS stream.
    HttpReply r = HttpsGet(https->port(), "/take", tls_options);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "taken/tls");
    r = HttpGet(plain->port(), "/take");
    EXPECT_EQ(r.body, "taken/plain");
}

TEST_F(HttpsServerTest, ReloadedCertificateServesNewConnectionsAndABadOneKeepsTheOld) {
    Start();
    TlsClientOptions any_name = tls_options;
    // The second certificate is issued for another name, so a name check would fail the probe
    // before its serial could be compared.
    any_name.check_name = false;
    std::string first = ProbeTls(https->port(), any_name).serial;
    ASSERT_NE(first, "");

    // Loads into the context the running server already holds, with no restart or second UseTls
    // call.
    ASSERT_FALSE(tls->Load(ca.wrong_name_server().cert_file.string(), ca.wrong_name_server().key_file.string()));
    std::string second = ProbeTls(https->port(), any_name).serial;
    // A failed probe could leave the serial empty, which would also differ from the first, so that
    // is ruled out separately.
    EXPECT_NE(second, "");
    EXPECT_NE(second, first);

    quodex::testing::TempDir dir;
    auto garbage = dir.path() / "garbage.pem";
    std::ofstream(garbage) << "not a certificate\n";
    const std::string missing = (dir.path() / "missing.pem").string();
    const std::string cert = ca.server().cert_file.string();
    const std::string key = ca.server().key_file.string();
    // A readable key that belongs to another certificate, so both files load and only the check
    // that they match can fail.
    const std::string other_key = ca.client().key_file.string();
    struct Case {
        std::string chain, key, error_start;
    };
    // Only the start of each message is compared, leaving out the reason that follows the file
    // name.
    const Case cases[] = {
        {missing, key, "TLS: certificate file " + missing + ": "},
        {garbage.string(), key, "TLS: certificate file " + garbage.string() + ": "},
        {cert, missing, "TLS: key file " + missing + ": "},
        {cert, garbage.string(), "TLS: key file " + garbage.string() + ": "},
        {cert, other_key, "TLS: the key in " + other_key + " does not belong to the certificate in " + cert},
    };
    for (const auto& c : cases) {
        Error err = tls->Load(c.chain, c.key);
        ASSERT_TRUE(err) << c.chain << " " << c.key;
        EXPECT_EQ(err.text().substr(0, c.error_start.size()), c.error_start);
        // The serial must be the second one. Three of the cases name the first certificate as
        // their chain, so a load that failed halfway and still swapped it in would show up here.
        EXPECT_EQ(ProbeTls(https->port(), any_name).serial, second) << err.text();
    }
}

}  // namespace
}  // namespace quodex::web
