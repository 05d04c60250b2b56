// The push channels as start-up creates them from section "Push": a missing or unusable piece of
// configuration turns only that channel's notifications into errors.
#include "activecalls/push/push_services.hpp"

#include <gtest/gtest.h>

#include "configs/config_file.hpp"
#include "support/fake_apns_gateway.hpp"
#include "support/fake_gcm_endpoint.hpp"
#include "support/throwaway_ca.hpp"

namespace quodex::push {
namespace {

using quodex::testing::FakeApnsGateway;
using quodex::testing::FakeGcmEndpoint;
using quodex::testing::ThrowawayCa;

// 64 hexadecimal digits, the text form of a 32-byte device token.
const std::string kToken(64, 'b');

// Puts the section header in front, so callers pass only key lines and "" means an empty section.
// The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
PushSettings Read(const std::string& section) {
    auto file = configs::ConfigFile::Parse("[Push]\n" + section);
    EXPECT_TRUE(file.ok()) << file.err.text();
    return ReadPushSettings(file.value);
}

TEST(PushSettingsTest, KeysAndDefaults) {
    // With no keys at all, the port still has a value while host and URL stay empty, which is how
    // an unconfigured channel is told apart.
    PushSettings none = Read("");
    EXPECT_EQ(none.ApnsHost, "");
    EXPECT_EQ(none.ApnsPort, "2195");
    EXPECT_EQ(none.GcmUrl, "");

    PushSettings all = Read(
        "ApnsHost = gw.example\nApnsPort = 2196\nApnsCertFile = /c.pem\nApnsKeyFile = /k.pem\n"
        "GcmUrl = https://gcm.example/send\nGcmApiKey = k1\nPushCAFile = /ca.pem\n");
    EXPECT_EQ(all.ApnsHost, "gw.example");
    EXPECT_EQ(all.ApnsPort, "2196");
    EXPECT_EQ(all.ApnsCertFile, "/c.pem");
    EXPECT_EQ(all.ApnsKeyFile, "/k.pem");
    EXPECT_EQ(all.GcmUrl, "https://gcm.example/send");
    EXPECT_EQ(all.GcmApiKey, "k1");
    EXPECT_EQ(all.PushCAFile, "/ca.pem");
}

// Building PushServices from bad settings does not fail by itself; the reason is kept and comes
// back from each send, so the test asks for it through SendApple and SendGoogle.
TEST(PushServicesTest, UnconfiguredChannelsFailEachNotificationWithTheReason) {
    const auto& ca = ThrowawayCa::Shared();
    struct Case {
        const char* name;
        std::string section;
        std::string apple_error;  // prefix
        std::string google_error;
    };
    // Both channels fail in each row, but for separate reasons. In the third row Apple names the
    // certificate file it cannot open, while Google has a URL but no key and so counts as not
    // configured. In the last row a certificate stands where the private key belongs, and the
    // Google URL is http instead of https.
    const Case cases[] = {
        {"nothing configured", "", "Apple push is not configured", "GCM push is not configured"},
        {"no key file", "ApnsHost = localhost\nApnsCertFile = " + ca.client().cert_file.string() + "\n",
         "Apple push is not configured", "GCM push is not configured"},
        {"certificate file missing",
         "ApnsHost = localhost\nApnsCertFile = /nonexistent/cert.pem\nApnsKeyFile = " +
             ca.client().key_file.string() + "\nGcmUrl = https://localhost/send\n",
         "open /nonexistent/cert.pem", "GCM push is not configured"},
        {"key that is no key",
         "ApnsHost = localhost\nApnsCertFile = " + ca.client().cert_file.string() + "\nApnsKeyFile = " +
             ca.client().cert_file.string() + "\nGcmUrl = http://localhost/send\nGcmApiKey = k\n",
         "(NewClient) ", "(GcmSender) "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PushServices services(Read(c.section));
        Error apple = services.SendApple(kToken, "{}", std::chrono::seconds(3));
        ASSERT_TRUE(apple);
        // rfind with position 0 can match only at the very start, so this is a prefix test; the
        // rest of the text, such as a library's own message, is left open.
        EXPECT_EQ(apple.text().rfind(c.apple_error, 0), 0u) << apple.text();
        Error google = services.SendGoogle("t", "{}");
        ASSERT_TRUE(google);
        EXPECT_EQ(google.text().rfind(c.google_error, 0), 0u) << google.text();
        // The stored start-up error and the one returned by the send must be the same.
        EXPECT_EQ(services.apple_error(), apple);
    }
}

TEST(PushServicesTest, ConfiguredChannelsDeliver) {
    const auto& ca = ThrowawayCa::Shared();
    FakeApnsGateway gateway(ca);
    // Both fakes run before the settings are written, since the section text contains their ports.
    gateway.Start();
    FakeGcmEndpoint gcm(ca);
    gcm.Start();
    PushServices services(Read("ApnsHost = localhost\nApnsPort = " + std::to_string(gateway.port()) +
                               "\nApnsCertFile = " + ca.client().cert_file.string() + "\nApnsKeyFile = " +
                               ca.client().key_file.string() + "\nGcmUrl = " + gcm.url("/send", "localhost") +
                               "\nGcmApiKey = key-9\nPushCAFile = " + ca.ca().cert_file.string() + "\n"));
    // Checked before sending, so that a set-up problem is not mistaken for a failed delivery.
    EXPECT_FALSE(services.apple_error());
    EXPECT_FALSE(services.google_error());

    EXPECT_FALSE(services.SendApple(kToken, R"({"a":1})", std::chrono::seconds(3)));
    // A send without an error does not prove that the frame has arrived, so wait for it before
    // reading the first entry.
    ASSERT_TRUE(gateway.WaitForFrames(1));
    EXPECT_EQ(gateway.frames().at(0).payload, R"({"a":1})");

    EXPECT_FALSE(services.SendGoogle("android-1", R"({"b":2})"));
    ASSERT_TRUE(gcm.WaitForRequests(1));
    // The token becomes a one-element list, and the payload is embedded as a JSON object, not as a
    // quoted string.
    EXPECT_EQ(gcm.requests().at(0).body, R"({"registration_ids":["android-1"],"data":{"b":2}})");
    EXPECT_EQ(gcm.requests().at(0).header("Authorization"), "key=key-9");
}

}  // namespace
}  // namespace quodex::push
