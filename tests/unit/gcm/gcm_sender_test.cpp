/*
 * Exercises GcmSender over real TLS connections to a local fake endpoint whose certificate comes
 * from a throwaway CA. A test sets the endpoint's reply, builds a sender from options naming its
 * URL and the CA file, calls Send, and then inspects either the parsed reply or the requests
 * received. The failure tests check the explanation given, whether a connection was made at all,
 * and that the API key stays out of the error text.
 */
#include "activecalls/push/gcm_sender.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "support/child_process.hpp"
#include "support/fake_gcm_endpoint.hpp"
#include "support/throwaway_ca.hpp"

namespace quodex::push {
namespace {

using namespace std::chrono_literals;
using testing::FakeGcmEndpoint;
using testing::ThrowawayCa;
namespace json = boost::json;

// Looked for twice: it must appear in the Authorization header and must not appear in an error
// text.
constexpr const char* kApiKey = "AIzaSy-secret-key-1234";
// As the notification code writes it: keys sorted, the alert with its line break.
constexpr const char* kPayload =
    R"({"Kivo":{"Call":"1447326.12","Exten":"201"},)"
    R"("aps":{"alert":"Incoming call from \n 202","badge":1,"sound":"tone1.mp3"}})";

const ThrowawayCa& Ca() {
    return ThrowawayCa::Shared();
}

// Naming the throwaway CA's file is what makes the endpoint's certificate verifiable; with an
// empty file name the system roots are used and verification fails. The default timeout is
// generous, and the test for a silent server passes 300ms instead.
GcmOptions Options(const std::string& url, std::chrono::milliseconds timeout = 10s) {
    return {url, kApiKey, Ca().ca().cert_file.string(), timeout};
}

class GcmSenderTest : public ::testing::Test {
  protected:
    // Each test gets its own endpoint, so request and connection counts start from nothing.
    void SetUp() override { endpoint_.Start(); }
    FakeGcmEndpoint endpoint_{Ca()};
};

TEST_F(GcmSenderTest, PostsTheRegistrationAndThePayloadVerbatim) {
    GcmSender sender(Options(endpoint_.url("/gcm/send")));
    auto reply = sender.Send("device-registration-1", kPayload);
    ASSERT_TRUE(reply.ok()) << reply.err.text();

    // Must be fatal, because the next line indexes the first request.
    ASSERT_EQ(endpoint_.requests().size(), 1u);
    const auto req = endpoint_.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/gcm/send");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Authorization"), std::string("key=") + kApiKey);
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(endpoint_.port()));
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
    // Compared as raw text, so re-serialising the payload with other spacing or escapes would fail
    // even if the JSON were equivalent.
    EXPECT_EQ(req.body,
              std::string(R"({"registration_ids":["device-registration-1"],"data":)") + kPayload + "}");

    json::value body = json::parse(req.body);
    const json::object& o = body.as_object();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.begin()->key(), "registration_ids");
    EXPECT_EQ(std::next(o.begin())->key(), "data");
    EXPECT_EQ(o.at("registration_ids"), json::parse(R"(["device-registration-1"])"));
    EXPECT_EQ(o.at("data"), json::parse(kPayload));
}

TEST_F(GcmSenderTest, TokenIsEscapedAndTheUrlPathAndQueryAreKept) {
    GcmSender sender(Options(endpoint_.url("/gcm/send?x=1", "localhost")));
    // A quote, a backslash and a line break would each break the JSON string if copied in as they
    // are; parsing the body must give back the same token.
    std::string token = "odd\"token\\with\nbreaks";
    auto reply = sender.Send(token, "{}");
    ASSERT_TRUE(reply.ok()) << reply.err.text();
    const auto req = endpoint_.requests().at(0);
    EXPECT_EQ(req.target, "/gcm/send?x=1");
    EXPECT_EQ(req.header("Host"), "localhost:" + std::to_string(endpoint_.port()));
    json::value body = json::parse(req.body);
    EXPECT_EQ(body.at("registration_ids").at(0).as_string(), token);
}

TEST_F(GcmSenderTest, ReadsTheReply) {
    // The multicast_id is larger than 2^53, so passing it through a double could change its
    // digits; it has to be read as a 64-bit integer. Fields a result lacks, such as message_id
    // next to an error, are expected to be empty.
    endpoint_.SetReply(200, R"({"multicast_id":6782339717028231855,"success":2,"failure":1,"canonical_ids":1,
        "results":[{"message_id":"0:1408"},{"error":"InvalidRegistration"},
                   {"message_id":"0:1409","registration_id":"new-id"}]})");
    GcmSender sender(Options(endpoint_.url()));
    auto reply = sender.Send("t", "{}");
    ASSERT_TRUE(reply.ok()) << reply.err.text();
    EXPECT_EQ(reply.value.multicast_id, 6782339717028231855);
    EXPECT_EQ(reply.value.success, 2);
    EXPECT_EQ(reply.value.failure, 1);
    EXPECT_EQ(reply.value.canonical_ids, 1);
    ASSERT_EQ(reply.value.results.size(), 3u);
    EXPECT_EQ(reply.value.results[0].message_id, "0:1408");
    EXPECT_EQ(reply.value.results[1].error, "InvalidRegistration");
    EXPECT_EQ(reply.value.results[1].message_id, "");
    EXPECT_EQ(reply.value.results[2].registration_id, "new-id");
}

TEST_F(GcmSenderTest, ReplyThatEndsWithTheConnectionIsRead) {
    // Without a length the body ends only when the server closes the connection, so that close
    // must count as the end of the reply and not as an error.
    endpoint_.SetReply(200, R"({"success":1})", /*with_length=*/false);
    GcmSender sender(Options(endpoint_.url()));
    auto reply = sender.Send("t", "{}");
    ASSERT_TRUE(reply.ok()) << reply.err.text();
    EXPECT_EQ(reply.value.success, 1);
}

TEST_F(GcmSenderTest, ReplyThatIsNotJson) {
    // An HTML page, an empty body, valid JSON that is not an object, and truncated JSON all count
    // as unparsable, and the error repeats the body.
    for (std::string body : {"<html>Bad gateway</html>", "", "[1,2]", "{\"success\":"}) {
        endpoint_.SetReply(200, body);
        GcmSender sender(Options(endpoint_.url()));
        auto reply = sender.Send("t", "{}");
        EXPECT_EQ(reply.err.text(), "Error parsing JSON response: " + body);
    }
}

TEST_F(GcmSenderTest, ConcurrentSendsEachGetTheirOwnExchange) {
    GcmSender sender(Options(endpoint_.url()));
    constexpr int kThreads = 4;
    constexpr int kSends = 3;
    std::vector<std::thread> threads;
    // One slot per thread, so the threads can append without a lock; the slots are read only after
    // the joins.
    std::vector<std::string> errors(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kSends; ++n) {
                auto r = sender.Send("token-" + std::to_string(t) + "-" + std::to_string(n), "{}");
                if (!r.ok()) errors[static_cast<std::size_t>(t)] += r.err.text() + "\n";
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // All 12 tokens (4 threads with 3 sends each) are distinct, so a lost request or a body sent
    // twice in place of another leaves the set smaller.
    std::set<std::string> tokens;
    for (const auto& req : endpoint_.requests()) {
        tokens.insert(json::parse(req.body).at("registration_ids").at(0).as_string().c_str());
    }
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kThreads * kSends));
}

TEST_F(GcmSenderTest, PayloadThatIsNotJsonIsRefusedBeforeConnecting) {
    GcmSender sender(Options(endpoint_.url()));
    // The payload is truncated JSON. Since it is pasted verbatim into the body, it has to be
    // checked before anything is sent.
    auto reply = sender.Send("t", R"({"aps":)");
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(endpoint_.connection_count(), 0);
}

// Every way a send can fail, each with the words that explain it and none with the API key.
TEST(GcmSenderFailures, ExplainWithoutRevealingTheKey) {
    const ThrowawayCa& ca = Ca();
    struct Case {
        std::string name;
        const testing::PemPair* server_cert;  // nullptr: nothing listens
        // May be null, in which case the endpoint keeps its default reply.
        std::function<void(FakeGcmEndpoint&)> setup;
        std::function<GcmOptions(FakeGcmEndpoint*)> options;
        std::string expected;  // a part of the error text
        bool connects;         // whether the endpoint sees a connection
    };
    auto plain = [](FakeGcmEndpoint* e) { return Options(e->url()); };
    // In the plain http case a server is listening, so connects being false shows that the scheme
    // is refused before any connection. The certificate cases do connect, because that failure
    // comes during the TLS handshake. The 401 reply repeats the key in its body, so quoting it
    // unchanged in the error would reveal it.
    const std::vector<Case> cases = {
        {"plain http", &ca.server(), nullptr,
         [](FakeGcmEndpoint* e) {
             return Options("http://127.0.0.1:" + std::to_string(e->port()) + "/gcm/send");
         },
         "https://", false},
        {"not a URL", &ca.server(), nullptr,
         [](FakeGcmEndpoint*) { return Options("https://exa mple.com/"); }, "invalid GCM URL", false},
        {"untrusted server", &ca.untrusted_server(), nullptr, plain, "certificate verify failed", true},
        {"server of another name", &ca.wrong_name_server(), nullptr, plain, "mismatch", true},
        {"system roots do not know the CA", &ca.server(), nullptr,
         [](FakeGcmEndpoint* e) {
             return GcmOptions{e->url(), kApiKey, "", 10s};
         },
         "certificate verify failed", true},
        {"closed port", nullptr, nullptr,
         [](FakeGcmEndpoint*) {
             return Options("https://127.0.0.1:" + std::to_string(testing::FreePort()) + "/gcm/send");
         },
         "cannot connect to 127.0.0.1:", false},
        {"refused key, echoed", &ca.server(),
         [](FakeGcmEndpoint& e) { e.SetReply(401, std::string("Unauthorized key=") + kApiKey); }, plain,
         "HTTP status 401", true},
        {"server error", &ca.server(), [](FakeGcmEndpoint& e) { e.SetReply(503, "busy"); }, plain,
         "HTTP status 503: busy", true},
        {"no answer", &ca.server(), [](FakeGcmEndpoint& e) { e.SetSilent(true); },
         [](FakeGcmEndpoint* e) { return Options(e->url(), 300ms); }, "timed out", true},
    };
    for (const auto& c : cases) {
        std::unique_ptr<FakeGcmEndpoint> endpoint;
        if (c.server_cert != nullptr) {
            endpoint = std::make_unique<FakeGcmEndpoint>(*c.server_cert);
            if (c.setup) c.setup(*endpoint);
            endpoint->Start();
        }
        // The pointer is null in the closed port case, whose options function ignores its
        // argument.
        GcmSender sender(c.options(endpoint.get()));
        auto reply = sender.Send("t", "{}");
        ASSERT_FALSE(reply.ok()) << c.name;
        const std::string& text = reply.err.text();
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find(kApiKey), std::string::npos) << c.name << ": " << text;
        EXPECT_TRUE(text.starts_with("(GCM.Send) ") || text.starts_with("(GcmSender) "))
            << c.name << ": " << text;
        if (endpoint) {
            endpoint->Stop();
            // Only whether there was a connection matters, not how many.
            EXPECT_EQ(endpoint->connection_count() > 0, c.connects) << c.name;
        }
    }
}

TEST(GcmSenderConfig, HttpsUrlIsRequiredBeforeAnySend) {
    // Two wrong schemes, and an https URL with an empty host.
    for (std::string url :
         {"http://android.googleapis.com/gcm/send", "ftp://example.com/", "https:///nohost"}) {
        GcmSender sender(GcmOptions{url, kApiKey, "", 1s});
        EXPECT_TRUE(sender.config_error()) << url;
        // Send returns the very error found at construction, so a misconfigured sender can be
        // detected without sending.
        EXPECT_EQ(sender.Send("t", "{}").err, sender.config_error()) << url;
    }
    // A line break in the key would end the Authorization header and start a new one, so such a
    // key is a configuration error.
    GcmSender injected(GcmOptions{"https://example.com/", "key\r\nX-Evil: 1", "", 1s});
    EXPECT_TRUE(injected.config_error());
    // Only the configuration is checked here; nothing is sent to the public host.
    GcmSender good(GcmOptions{"https://android.googleapis.com/gcm/send", kApiKey, "", 1s});
    EXPECT_FALSE(good.config_error()) << good.config_error().text();
}

}  // namespace
}  // namespace quodex::push
