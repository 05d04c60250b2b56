// A browser phone's calls when its browser goes away: the far party is parked on hold, the
// browser's leg released, and the browser phone's account removed from the exchange.
#include "call_control_fixture.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

// Follows one call from a browser phone to a desk phone through the closing of the browser. One
// session registers the web phone account and dials, while a second session watches the call list,
// since the first cannot report on its own departure. The test then checks the actions sent to the
// simulated exchange, the state of both channels and the list the watcher receives.
TEST_F(CallControl, ClosedBrowserParksItsWebPhoneCallsAndRemovesItsPeer) {
    auto bob = Watch("202");
    auto alice = Watch("201");
    ASSERT_TRUE(
        alice.Send(R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone201","Password":"wp"})"));
    ASSERT_TRUE(alice.Next("WebPhoneReady"));
    EXPECT_EQ(server().exchange().ConfigFile("sip_kivo_webphone.conf").count("KivoWebPhone201"), 1u);

    // 201 quick-dials 202 through the browser phone; both answer.
    ASSERT_TRUE(alice.Send(
        R"({"Action":"Dial","Dial":"202","Via":"WebPhone","WebPhone":"SIP/KivoWebPhone201","ReqID":"w9"})"));
    // The browser's leg is answered first, and only then does the test wait for the desk phone to
    // ring.
    std::string web = WaitRinging("SIP/KivoWebPhone201");
    ASSERT_NE(web, "");
    ASSERT_TRUE(sim().AnswerChannel(web));
    std::string desk = WaitRinging("SIP/202");
    ASSERT_NE(desk, "");
    ASSERT_TRUE(sim().AnswerChannel(desk));
    auto list = bob.Until("201 WebPhone Up > 202 Phone Up");
    ASSERT_TRUE(list) << bob.Seen();
    EXPECT_EQ(list->at(0).calling->req_id, "w9");
    EXPECT_EQ(list->at(0).calling->channel, web);

    // The browser goes away.
    alice.Close();
    // A single action moves both legs: the desk phone goes to the hold extension and the browser's
    // channel to Hangup.
    EXPECT_EQ(NthAction("Redirect"),
              "Action: Redirect | Channel: " + desk +
                  " | Exten: hold | Priority: 1 | Context: OnHold | ExtraChannel: " + web +
                  " | ExtraExten: Hangup | ExtraPriority: 1 | ExtraContext: Hangup | "
                  "ActionID: Kivo-Hold");
    EXPECT_EQ(NthAction("UpdateConfig", 2),
              "Action: UpdateConfig | Reload: chan_sip.so | SrcFilename: sip_kivo_webphone.conf | "
              "DstFilename: sip_kivo_webphone.conf | Action-000000: DelCat | Cat-000000: KivoWebPhone201 | "
              "ActionID: Deleting-KivoMobileIAXClient-KivoWebPhone201");
    EXPECT_TRUE(WaitChannel(desk, [](const amisim::ChannelInfo& c) { return c.on_hold; }));
    EXPECT_TRUE(WaitGone(web));
    // Polled, because a recorded action does not show that the file has already changed.
    EXPECT_TRUE(Eventually([&] { return server().exchange().ConfigFile("sip_kivo_webphone.conf").empty(); }));
    list = bob.Until("201 WebPhone Down > 202 Phone OnHold");
    ASSERT_TRUE(list) << bob.Seen();
    EXPECT_EQ(list->at(0).called->channel, desk);
}

}  // namespace
}  // namespace quodex::testing
