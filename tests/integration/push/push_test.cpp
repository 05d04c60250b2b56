// Incoming-call push notifications end to end: the real server with the exchange simulator, the
// mobile app registering its device tokens by disconnecting, and stand-ins for Apple's gateway and
// the GCM service behind TLS from a throw-away CA.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <set>
#include <string>

#include "call_events.hpp"
#include "support/fake_apns_gateway.hpp"
#include "support/fake_gcm_endpoint.hpp"
#include "support/quodex_instance.hpp"
#include "support/throwaway_ca.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

// Sixty-four hex digits stand for 32 token bytes, so kIphoneA is the byte 0xaa thirty-two times.
// Both constants use lower-case digits because they are compared as text with what Hex returns.
const std::string kIphoneA(64, 'a');
const std::string kIphoneB = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kAndroid = "APA91b-android-registration-id";
constexpr const char* kGcmKey = "gcm-api-key-123";

// Writes two lower-case digits per byte, high half first: 0x3c gives b >> 4 = 3 and b & 15 = 12,
// hence "3c".
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Builds the exact text expected on the wire, since the tests compare strings and not parsed JSON:
// key order and the missing blanks count. Nothing is escaped, so the arguments must not need JSON
// escaping.
std::string Payload(const std::string& call_id, const std::string& exten, const std::string& caller,
                    int badge) {
    // Inside the raw string, \n stays a backslash and an n, which is the JSON escape for a newline
    // and not a line break.
    return R"({"Kivo":{"Call":")" + call_id + R"(","Exten":")" + exten +
           R"("},"aps":{"alert":"Incoming call from \n )" + caller + R"(","badge":)" + std::to_string(badge) +
           R"(,"sound":"tone1.mp3"}})";
}

// The call ID a notification carries.
std::string CallIdOf(const std::string& payload) {
    // Malformed JSON, a missing key or a value that is no string throws here, which ends the
    // calling test as a failure.
    auto v = boost::json::parse(payload);
    return std::string(v.at("Kivo").at("Call").as_string());
}

class PushTest : public ::testing::Test {
  protected:
    PushTest() : ca(ThrowawayCa::Shared()), gateway(ca), gcm(ca) {
        gateway.Start();
        gcm.Start();
        QuodexOptions options;
        options.sections = "[Push]\nApnsHost = localhost\nApnsPort = " + std::to_string(gateway.port()) +
                           "\nApnsCertFile = " + ca.client().cert_file.string() +
                           "\nApnsKeyFile = " + ca.client().key_file.string() +
                           "\nGcmUrl = " + gcm.url("/gcm/send", "localhost") + "\nGcmApiKey = " + kGcmKey +
                           "\nPushCAFile = " + ca.ca().cert_file.string() + "\n";
        server = std::make_unique<QuodexInstance>(options);
    }

    // An app of `ext` announces its tokens and goes away: its tokens are registered for push.
    void AppComesAndGoes(const std::string& ext, const std::string& tokens) {
        // Taken before the login, so the wait below looks for one more deletion than before and
        // the helper can run several times in a test.
        std::size_t deletions = DeletedPeers();
        {
            // The inner scope ends the app's connection: the client is destroyed at the closing
            // brace.
            auto app = server->Login(ext);
            // `tokens` is pasted in behind the password, so it must be empty or begin with a comma
            // and hold complete members, such as ,"AppleDeviceToken":"cccc".
            ASSERT_TRUE(app->Send(R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone)" + ext +
                                  R"(","Password":"pa55")" + tokens + "}"));
            // Waiting for the answer makes sure the request was handled before the connection goes
            // away.
            ASSERT_TRUE(app->ReadUntil("FeedBacK"));
        }
        // The registration comes before the peer is deleted.
        for (int i = 0; i < 200 && DeletedPeers() == deletions; ++i) std::this_thread::sleep_for(25ms);
        // The loop gives up silently after 200 x 25 ms = 5 s; this check turns that into a
        // failure. As an ASSERT in a helper it leaves only the helper, and the test body runs on.
        ASSERT_GT(DeletedPeers(), deletions);
    }

    // Creating a peer is an UpdateConfig too, but its first operation is NewCat, so only removals
    // are counted.
    std::size_t DeletedPeers() const {
        auto updates = server->ActionsNamed("UpdateConfig");
        return std::count_if(updates.begin(), updates.end(),
                             [](const auto& a) { return a.Get("Action-000000") == "DelCat"; });
    }

    // The ringing channel of `device`.
    std::optional<amisim::ChannelInfo> Ringing(const std::string& device) {
        // Filled by the predicate as a side effect, and still empty when nothing rings within 5 s.
        // Callers must check it before use.
        std::optional<amisim::ChannelInfo> found;
        server->exchange().WaitFor(
            [&](const std::vector<amisim::ChannelInfo>& channels) {
                // There is no break, so the last match wins if the device has several ringing
                // channels.
                for (const auto& c : channels)
                    if (c.device == device && c.snapshot.state == 5) found = c;
                return found.has_value();
            },
            5s);
        return found;
    }

    const ThrowawayCa& ca;
    FakeApnsGateway gateway;
    FakeGcmEndpoint gcm;
    std::unique_ptr<QuodexInstance> server;
};

TEST_F(PushTest, RingingCallReachesEveryRegisteredPhoneOnce) {
    // One app registers an Apple and a Google token at once; the next visit adds a second Apple
    // token to the same extension without replacing the first.
    AppComesAndGoes("201",
                    R"(,"AppleDeviceToken":")" + kIphoneA + R"(","GoogleDeviceToken":")" + kAndroid + "\"");
    AppComesAndGoes("201", R"(,"AppleDeviceToken":")" + kIphoneB + "\"");
    // A token of another extension. It would show up as "cccc" in the token set, or as a surplus
    // frame, if calls to 201 reached it.
    AppComesAndGoes("203", R"(,"AppleDeviceToken":"cccc")");

    server->sim().Call("SIP/202", "201");
    ASSERT_TRUE(gateway.WaitForFrames(2)) << server->process().Stderr();
    ASSERT_TRUE(gcm.WaitForRequests(1));

    auto frames = gateway.frames();
    // The server picks the call ID, so it is read from the first frame and then demanded of the
    // other frame and the GCM request.
    const std::string call_id = CallIdOf(frames[0].payload);
    EXPECT_FALSE(call_id.empty());
    // Sets are used because the two phones may be served in either order. Two distinct tokens in
    // two frames also mean that neither phone was notified twice.
    std::set<std::string> tokens;
    for (const auto& f : frames) {
        tokens.insert(Hex(f.token));
        EXPECT_EQ(f.payload, Payload(call_id, "201", "202", 1));
        EXPECT_EQ(f.command, 1);
    }
    EXPECT_EQ(tokens, (std::set<std::string>{kIphoneA, kIphoneB}));
    std::set<std::uint32_t> ids{frames[0].identifier, frames[1].identifier};
    EXPECT_EQ(ids, (std::set<std::uint32_t>{1, 2}));

    auto request = gcm.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/gcm/send");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), std::string("key=") + kGcmKey);
    // GCM gets the same JSON object as Apple's gateway, nested under "data".
    EXPECT_EQ(request.body, R"({"registration_ids":[")" + std::string(kAndroid) + R"("],"data":)" +
                                Payload(call_id, "201", "202", 1) + "}");

    // The exchange reports the same ringing channel again: the call was notified already.
    auto ringing = Ringing("SIP/201");
    ASSERT_TRUE(ringing);
    // A repeated notification would not be seen at once; it would push the totals checked below
    // past 4 frames and 2 requests.
    server->sim().Send(amisim::events::Newstate(amisim::events::Dialect::kAsterisk13, ringing->snapshot));

    // A second call ringing 201: the badges count on; the phone of 203 never hears of either.
    server->sim().Call("SIP/203", "201");
    ASSERT_TRUE(gateway.WaitForFrames(4));
    ASSERT_TRUE(gcm.WaitForRequests(2));
    // The waits above return once enough has arrived. This pause lets surplus notifications come
    // in before the exact counts are checked.
    std::this_thread::sleep_for(1s);
    // The earlier copy holds only the first call's frames, so the list is fetched again; entries 2
    // and 3 belong to the second call.
    frames = gateway.frames();
    ASSERT_EQ(frames.size(), 4u);
    ASSERT_EQ(gcm.requests().size(), 2u);
    const std::string second_id = CallIdOf(frames[2].payload);
    EXPECT_NE(second_id, call_id);
    for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(frames[i].payload, Payload(second_id, "201", "203", 2));
    EXPECT_EQ(gcm.requests().at(1).body, R"({"registration_ids":[")" + std::string(kAndroid) +
                                             R"("],"data":)" + Payload(second_id, "201", "203", 2) + "}");
    // One connection to the gateway carried them all.
    EXPECT_EQ(gateway.session_count(), 1);
}

TEST_F(PushTest, AppPresentingItsTokenAgainIsNoLongerNotified) {
    AppComesAndGoes("201", R"(,"AppleDeviceToken":")" + kIphoneA + "\"");
    server->sim().Call("SIP/202", "201");
    ASSERT_TRUE(gateway.WaitForFrames(1));

    // Back in the app: the token leaves the registry while the app is connected.
    auto app = server->Login("201");
    // The same token as before, sent on a connection that stays open, in contrast to
    // AppComesAndGoes.
    ASSERT_TRUE(app->Send(R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone201","Password":"pa55",)"
                          R"("AppleDeviceToken":")" +
                          kIphoneA + "\"}"));
    ASSERT_TRUE(app->ReadUntil("FeedBacK"));
    server->sim().Call("SIP/203", "201");
    // The call must really be ringing first; otherwise the silence checked below would prove
    // nothing.
    ASSERT_TRUE(Ringing("SIP/201"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(gateway.frames().size(), 1u);

    // Gone again: registered anew, with the badge from 1.
    app.reset();
    // Two deletions are due: one from AppComesAndGoes at the start, one from the reset just above.
    for (int i = 0; i < 200 && DeletedPeers() < 2; ++i) std::this_thread::sleep_for(25ms);
    server->sim().Call("SIP/202", "201");
    ASSERT_TRUE(gateway.WaitForFrames(2));
    // The call ID comes from the frame itself, so what is tested is the extension, the caller and
    // the badge, which is 1 and not 2.
    EXPECT_EQ(gateway.frames().at(1).payload,
              Payload(CallIdOf(gateway.frames().at(1).payload), "201", "202", 1));
}

TEST_F(PushTest, FailuresAreReportedAndTheNextNotificationReconnects) {
    AppComesAndGoes("201", R"(,"AppleDeviceToken":")" + kIphoneA + "\"");
    // The console is opened before any call, so that it is there to receive both error reports.
    auto console = server->Login("203", "/socketdebug");
    // Status 8 is what the server must report as "Invalid Token" further down.
    gateway.SetReplies({GatewayReply::Status(8)});
    gcm.SetReply(401, "<HTML>Unauthorized</HTML>");
    AppComesAndGoes("202", R"(,"GoogleDeviceToken":"android-202")");

    server->sim().Call("SIP/202", "201");
    ASSERT_TRUE(gateway.WaitForFrames(1));
    auto error = console->ReadUntil("(apnsSend) Invalid Token");
    ASSERT_TRUE(error) << server->process().Stderr();

    server->sim().Call("SIP/201", "202");
    ASSERT_TRUE(gcm.WaitForRequests(1));
    // GCM failures are reported under the apnsSend prefix as well, so the Apple error has to be
    // read off the console before this search.
    auto gcm_error = console->ReadUntil("(apnsSend) ");
    ASSERT_TRUE(gcm_error);
    // The Authorization header carries the key, and the report about a refused request must not
    // repeat it to consoles.
    EXPECT_EQ(gcm_error->find(kGcmKey), std::string::npos) << *gcm_error;

    // The gateway dropped the connection after its error reply; the next call reconnects.
    server->sim().Call("SIP/203", "201");
    ASSERT_TRUE(gateway.WaitForFrames(2));
    EXPECT_EQ(gateway.session_count(), 2);
    // Identifier and badge both go on from the failed notification instead of starting over with
    // the new connection, and the token refused before is still notified.
    EXPECT_EQ(gateway.frames().at(1).identifier, 2u);
    EXPECT_NE(gateway.frames().at(1).payload.find("\"badge\":2"), std::string::npos);
}

}  // namespace
}  // namespace quodex::testing
