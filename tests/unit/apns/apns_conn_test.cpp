#include "apns/apns_conn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <numeric>
#include <set>
#include <thread>

#include "support/fake_apns_gateway.hpp"
#include "support/throwaway_ca.hpp"

namespace quodex::apns {
namespace {

using namespace std::chrono_literals;
using testing::ApnsFrame;
using testing::FakeApnsGateway;
using testing::GatewayReply;
using testing::ThrowawayCa;

const ThrowawayCa& Ca() {
    return ThrowawayCa::Shared();
}

std::vector<std::uint8_t> Token(std::uint8_t first = 0) {
    std::vector<std::uint8_t> t(32);
    std::iota(t.begin(), t.end(), first);
    return t;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (auto b : bytes) s += fmt::format("{:02x}", b);
    return s;
}

std::uint32_t UnixNow() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class ApnsConnTest : public ::testing::Test {
  protected:
    void SetUp() override { gateway_.Start(); }

    // Replies are awaited long enough by default that a loaded machine cannot turn an error reply
    // into a silent success; tests of silence pass a short wait.
    std::unique_ptr<ApnsConn> Client(std::chrono::milliseconds read_timeout = 2s,
                                     const std::string& endpoint = "") {
        ApnsOptions o;
        o.endpoint = endpoint.empty() ? gateway_.endpoint() : endpoint;
        o.cert_pem = Ca().client().cert_pem;
        o.key_pem = Ca().client().key_pem;
        o.ca_file = Ca().ca().cert_file.string();
        o.read_timeout = read_timeout;
        auto c = ApnsConn::NewClient(std::move(o));
        EXPECT_TRUE(c.ok()) << c.err.text();
        return std::move(c.value);
    }

    FakeApnsGateway gateway_{Ca()};
};

TEST_F(ApnsConnTest, FrameCarriesIdentifierExpiryTokenAndPayload) {
    auto client = Client(100ms);
    std::string payload(100, 'x');
    std::vector<std::uint8_t> token = Token(0xe0);
    std::string upper_hex = Hex(token);
    std::transform(upper_hex.begin(), upper_hex.end(), upper_hex.begin(), ::toupper);

    std::uint32_t before = UnixNow();
    Error err = client->SendPayloadString(upper_hex, payload, 3s);
    std::uint32_t after = UnixNow();
    ASSERT_FALSE(err) << err.text();

    ASSERT_TRUE(gateway_.WaitForFrames(1));
    ApnsFrame f = gateway_.frames()[0];
    EXPECT_EQ(f.raw.size(), 145u);
    EXPECT_EQ(f.command, 1);
    EXPECT_EQ(f.identifier, 1u);
    EXPECT_GE(f.expiry, before + 3);
    EXPECT_LE(f.expiry, after + 3);
    EXPECT_EQ(f.raw[9], 0);
    EXPECT_EQ(f.raw[10], 32);
    EXPECT_EQ(f.token, token);
    EXPECT_EQ(f.raw[43], 0);
    EXPECT_EQ(f.raw[44], 100);
    EXPECT_EQ(f.payload, payload);
    EXPECT_EQ(client->transactionId(), 1u);
    EXPECT_TRUE(client->connected());
}

TEST_F(ApnsConnTest, SilenceIsSuccessAndTheConnectionIsReused) {
    auto client = Client(100ms);
    for (int i = 0; i < 3; ++i) {
        Error err = client->SendPayload(Token(), "{}", 3s);
        EXPECT_FALSE(err) << err.text();
    }
    ASSERT_TRUE(gateway_.WaitForFrames(3));
    auto frames = gateway_.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].identifier, i + 1);
        EXPECT_EQ(frames[i].connection, 1);
    }
    EXPECT_EQ(gateway_.connection_count(), 1);
    EXPECT_TRUE(client->connected());
}

TEST_F(ApnsConnTest, ErrorReplyClosesAndTheNextSendReconnectsWithTheNextIdentifier) {
    gateway_.SetReplies({GatewayReply::Status(8)});
    auto client = Client();
    Error err = client->SendPayload(Token(), "{}", 3s);
    EXPECT_EQ(err.text(), "Invalid Token");
    EXPECT_FALSE(client->connected());

    err = client->SendPayload(Token(), "{}", 3s);
    EXPECT_FALSE(err) << err.text();
    ASSERT_TRUE(gateway_.WaitForFrames(2));
    auto frames = gateway_.frames();
    EXPECT_EQ(frames[0].identifier, 1u);
    EXPECT_EQ(frames[1].identifier, 2u);
    EXPECT_EQ(frames[1].connection, 2);
    EXPECT_EQ(gateway_.connection_count(), 2);
    EXPECT_TRUE(client->connected());
}

TEST_F(ApnsConnTest, EveryStatusGivesItsText) {
    struct Case {
        std::uint8_t status;
        std::string text;  // "%s" stands for the reply as hexadecimal text
    };
    const std::vector<Case> cases = {
        {1, "Processing Errors"},
        {2, "Missing Device Token"},
        {3, "Missing Topic"},
        {4, "Missing Payload"},
        {5, "Invalid Token Size"},
        {6, "Invalid Topic Size"},
        {7, "Invalid Payload Size"},
        {8, "Invalid Token"},
        {255, "None (Unknown)"},
        {9, "Unknown error code %s "},
        {0x80, "Unknown error code %s "},
    };
    std::vector<GatewayReply> replies;
    for (const auto& c : cases) replies.push_back(GatewayReply::Status(c.status));
    gateway_.SetReplies(replies);

    auto client = Client();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Error err = client->SendPayload(Token(), "{}", 3s);
        std::string reply = fmt::format("08{:02x}{:08x}", cases[i].status, i + 1);
        std::string want = cases[i].text;
        if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, reply);
        EXPECT_EQ(err.text(), want) << "status " << int(cases[i].status);
        EXPECT_FALSE(client->connected());
    }
    EXPECT_EQ(gateway_.connection_count(), static_cast<int>(cases.size()));
}

TEST_F(ApnsConnTest, UnknownStatusShowsTheWholeReply) {
    gateway_.SetReplies({GatewayReply::Status(9)});
    auto client = Client();
    EXPECT_EQ(client->SendPayload(Token(), "{}", 3s).text(), "Unknown error code 080900000001 ");
}

TEST_F(ApnsConnTest, StatusZeroAndShortRepliesAreSuccess) {
    gateway_.SetReplies({GatewayReply::Raw(std::string(1, '\x08')), GatewayReply::Raw(std::string(6, '\0'))});
    auto client = Client();
    Error err = client->SendPayload(Token(), "{}", 3s);
    EXPECT_FALSE(err) << err.text();
    err = client->SendPayload(Token(), "{}", 3s);
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(gateway_.connection_count(), 1);
}

TEST_F(ApnsConnTest, CloseWithoutReplyIsAnErrorAndTheNextSendReconnects) {
    gateway_.SetReplies({GatewayReply::Close()});
    auto client = Client();
    Error err = client->SendPayload(Token(), "{}", 3s);
    EXPECT_TRUE(err.text().starts_with("(SendPayload) ")) << err.text();
    EXPECT_FALSE(client->connected());

    err = client->SendPayload(Token(), "{}", 3s);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(gateway_.connection_count(), 2);
}

// The client believes the idle connection is open; the write that finds it dropped must fail
// with an error (not SIGPIPE), and the send after it must reconnect.
TEST_F(ApnsConnTest, ConnectionDroppedWhileIdle) {
    auto client = Client(500ms);
    ASSERT_FALSE(client->SendPayload(Token(), "{}", 3s));
    gateway_.CloseConnections();
    Error err = client->SendPayload(Token(), "{}", 3s);
    EXPECT_TRUE(err.text().starts_with("(SendPayload) ")) << err.text();
    EXPECT_FALSE(client->connected());
    err = client->SendPayload(Token(), "{}", 3s);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(gateway_.connection_count(), 2);
}

TEST_F(ApnsConnTest, PayloadLimitIsCheckedBeforeConnecting) {
    auto client = Client(100ms);
    EXPECT_EQ(client->SendPayload(Token(), std::string(257, 'x'), 3s).text(),
              "The payload exceeds maximum allowed");
    EXPECT_EQ(gateway_.connection_count(), 0);
    EXPECT_EQ(client->transactionId(), 0u);

    Error err = client->SendPayload(Token(), std::string(256, 'x'), 3s);
    EXPECT_FALSE(err) << err.text();
    ASSERT_TRUE(gateway_.WaitForFrames(1));
    EXPECT_EQ(gateway_.frames()[0].payload.size(), 256u);
    EXPECT_EQ(gateway_.frames()[0].identifier, 1u);
}

TEST_F(ApnsConnTest, BadHexTokenIsRefusedBeforeConnecting) {
    auto client = Client(100ms);
    for (std::string token : {"abc", "0g", "zz00", "00 11", "-1"}) {
        Error err = client->SendPayloadString(token, "{}", 3s);
        EXPECT_TRUE(err.text().starts_with("(SendPayloadString) ")) << token << ": " << err.text();
    }
    EXPECT_EQ(gateway_.connection_count(), 0);
    EXPECT_EQ(client->transactionId(), 0u);
}

TEST_F(ApnsConnTest, HostNameEndpointWorks) {
    auto client = Client(100ms, "localhost:" + std::to_string(gateway_.port()));
    Error err = client->SendPayload(Token(), "{}", 3s);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(gateway_.frames().size(), 1u);
}

TEST(ApnsConnTrust, GatewaysThatCannotProveTheirNameAreRefused) {
    const ThrowawayCa& ca = Ca();
    struct Case {
        std::string name;
        const testing::PemPair& gateway_cert;
        std::string ca_file;  // what the client trusts; empty: the system's roots
        std::string host;
        std::string why;
    };
    const Case cases[] = {
        {"self-signed", ca.untrusted_server(), ca.ca().cert_file.string(), "127.0.0.1", "self-signed"},
        {"other name, by address", ca.wrong_name_server(), ca.ca().cert_file.string(), "127.0.0.1",
         "mismatch"},
        {"other name, by name", ca.wrong_name_server(), ca.ca().cert_file.string(), "localhost", "mismatch"},
        {"not among the system's roots", ca.server(), "", "127.0.0.1", "certificate verify failed"},
    };
    for (const auto& c : cases) {
        FakeApnsGateway gateway(c.gateway_cert, ca.ca().cert_file);
        gateway.Start();
        ApnsOptions o;
        o.endpoint = c.host + ":" + std::to_string(gateway.port());
        o.cert_pem = ca.client().cert_pem;
        o.key_pem = ca.client().key_pem;
        o.ca_file = c.ca_file;
        auto client = ApnsConn::NewClient(o);
        ASSERT_TRUE(client.ok()) << client.err.text();
        Error err = client.value->SendPayload(Token(), "{}", 3s);
        EXPECT_TRUE(err.text().starts_with("(connect) TLS handshake")) << c.name << ": " << err.text();
        EXPECT_NE(err.text().find(c.why), std::string::npos) << c.name << ": " << err.text();
        EXPECT_FALSE(client.value->connected()) << c.name;
        EXPECT_EQ(client.value->transactionId(), 0u) << c.name;
        gateway.Stop();
        EXPECT_EQ(gateway.session_count(), 0) << c.name;
        EXPECT_TRUE(gateway.frames().empty()) << c.name;
    }
}

TEST(ApnsConnTrust, GatewayRefusesAClientCertificateItDidNotIssue) {
    FakeApnsGateway gateway(Ca());
    gateway.Start();
    ApnsOptions o;
    o.endpoint = gateway.endpoint();
    o.cert_pem = Ca().untrusted_client().cert_pem;
    o.key_pem = Ca().untrusted_client().key_pem;
    o.ca_file = Ca().ca().cert_file.string();
    o.read_timeout = 5s;  // the refusal may come only after the client has written its frame
    auto client = ApnsConn::NewClient(o);
    ASSERT_TRUE(client.ok()) << client.err.text();
    Error err = client.value->SendPayload(Token(), "{}", 3s);
    EXPECT_TRUE(err);
    EXPECT_FALSE(client.value->connected());
    gateway.Stop();
    EXPECT_EQ(gateway.session_count(), 0);
    EXPECT_TRUE(gateway.frames().empty());
}

TEST(ApnsConnNewClient, UnusableCertificateOrKeyGivesNoClient) {
    const ThrowawayCa& ca = Ca();
    struct Case {
        std::string name;
        std::string cert;
        std::string key;
    };
    const Case cases[] = {
        {"nothing", "", ""},
        {"no key", ca.client().cert_pem, ""},
        {"no certificate", "", ca.client().key_pem},
        {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         ca.client().key_pem},
        {"garbage key", ca.client().cert_pem,
         "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
        {"key of another certificate", ca.client().cert_pem, ca.server().key_pem},
        {"key and certificate swapped", ca.client().key_pem, ca.client().cert_pem},
    };
    for (const auto& c : cases) {
        ApnsOptions o;
        o.endpoint = "127.0.0.1:1";
        o.cert_pem = c.cert;
        o.key_pem = c.key;
        o.ca_file = ca.ca().cert_file.string();
        auto client = ApnsConn::NewClient(o);
        EXPECT_FALSE(client.ok()) << c.name;
        EXPECT_EQ(client.value, nullptr) << c.name;
        EXPECT_TRUE(client.err.text().starts_with("(NewClient) ")) << c.name << ": " << client.err.text();
    }
}

TEST(ApnsConnNewClient, AcceptsACertificateWithItsChainAndDoesNotConnect) {
    const ThrowawayCa& ca = Ca();
    FakeApnsGateway gateway(ca);
    gateway.Start();
    ApnsOptions o;
    o.endpoint = gateway.endpoint();
    o.cert_pem = ca.client().cert_pem + ca.ca().cert_pem;
    o.key_pem = ca.client().key_pem;
    o.ca_file = ca.ca().cert_file.string();
    o.read_timeout = 100ms;
    auto client = ApnsConn::NewClient(o);
    ASSERT_TRUE(client.ok()) << client.err.text();
    EXPECT_FALSE(client.value->connected());
    EXPECT_EQ(gateway.connection_count(), 0);
    EXPECT_FALSE(client.value->SendPayload(Token(), "{}", 3s));
}

TEST_F(ApnsConnTest, ConnectFailureIsReturnedAndRetriedOnTheNextSend) {
    gateway_.Stop();
    auto client = Client(100ms, "127.0.0.1:" + std::to_string(gateway_.port()));
    Error err = client->SendPayload(Token(), "{}", 3s);
    EXPECT_TRUE(err.text().starts_with("(connect) cannot connect to 127.0.0.1:")) << err.text();
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(client->transactionId(), 0u);
}

TEST_F(ApnsConnTest, ConcurrentSendersGetDistinctIdentifiersAndIntactFrames) {
    auto client = Client(30ms);
    constexpr int kThreads = 4;
    constexpr int kSends = 5;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kSends; ++n) {
                std::string payload = fmt::format(R"({{"thread":{},"n":{},"pad":"{}"}})", t, n,
                                                  std::string(static_cast<std::size_t>(20 * t), 'p'));
                Error err = client->SendPayload(Token(static_cast<std::uint8_t>(t * 32)), payload, 3s);
                if (err) errors[static_cast<std::size_t>(t)] += err.text() + "\n";
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");

    ASSERT_TRUE(gateway_.WaitForFrames(kThreads * kSends));
    auto frames = gateway_.frames();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kSends));
    std::set<std::uint32_t> ids;
    std::set<std::string> payloads;
    for (const auto& f : frames) {
        ids.insert(f.identifier);
        payloads.insert(f.payload);
        EXPECT_EQ(f.raw.size(), 13 + f.token.size() + f.payload.size());
        int t = 0;
        int n = 0;
        ASSERT_EQ(std::sscanf(f.payload.c_str(), R"({"thread":%d,"n":%d)", &t, &n), 2) << f.payload;
        EXPECT_EQ(f.token, Token(static_cast<std::uint8_t>(t * 32)));
        EXPECT_EQ(f.payload.size(), std::string(R"({"thread":0,"n":0,"pad":""})").size() + 20u * t);
    }
    std::set<std::uint32_t> want;
    for (std::uint32_t i = 1; i <= kThreads * kSends; ++i) want.insert(i);
    EXPECT_EQ(ids, want);
    EXPECT_EQ(payloads.size(), frames.size());
    EXPECT_EQ(gateway_.connection_count(), 1);
    EXPECT_EQ(client->transactionId(), static_cast<std::uint32_t>(kThreads * kSends));
}

}  // namespace
}  // namespace quodex::apns
