// Conferences end to end on an exchange whose "Conference" extension enters ConfBridge (Asterisk
// 21 and later have no MeetMe): start, join and both kinds of unjoin, with ConfBridge's events
// and its refusal to let the Bridge action take a member out of a room.
#include "call_control_fixture.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

class CallControlConfBridge : public CallControlTest {
  protected:
    static void SetUpTestSuite() {
        QuodexOptions o;
        o.exchange = RingingExchange(amisim::Dialect::kAsterisk13);
        o.exchange.conference = amisim::ConferenceApp::kConfBridge;
        o.ami_debug = false;
        StartServer(std::move(o));
    }
    static void TearDownTestSuite() { StopServer(); }
};

std::string Ask(const char* action, const std::string& call) {
    return R"({"Action":")" + std::string(action) + R"(","Call":")" + call + R"("})";
}

bool InRoom201(const amisim::ChannelInfo& c) {
    return c.meetme_room == "201";
}

TEST_F(CallControlConfBridge, ConferenceStartsJoinsAndUnjoins) {
    auto alice = Watch("201");
    auto first = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");

    // Start: both parties of the first call enter 201's conference.
    ASSERT_TRUE(alice.Send(Ask("Conference", first.id)));
    EXPECT_TRUE(WaitChannel(first.callee, InRoom201));
    EXPECT_TRUE(WaitChannel(first.caller, InRoom201));
    ASSERT_TRUE(alice.Until("201 Phone Up @201 > 202 Phone Up @201")) << alice.Seen();

    // Join: 203 calls 201 and is added; 201's leg of that call is released.
    auto second = PlaceAnsweredCall(alice, "SIP/203", "201", "SIP/201");
    ASSERT_TRUE(alice.Send(Ask("Conference", second.id)));
    EXPECT_TRUE(WaitChannel(second.caller, InRoom201));
    EXPECT_TRUE(WaitGone(second.callee));
    ASSERT_TRUE(alice.Until("201 Phone Up @201 > 202 Phone Up @201; 203 Phone Up @201 > 201 Phone Down"))
        << alice.Seen();

    // Unjoin the call whose own leg is in the room: both leave it by a Redirect and, once out,
    // are bridged; 201 stays up although its room is left to 203 alone.
    ASSERT_TRUE(alice.Send(Ask("UnjoinConference", first.id)));
    EXPECT_EQ(NthAction("Redirect", 3),
              "Action: Redirect | Channel: " + first.callee +
                  " | Exten: hold | Priority: 1 | Context: OnHold | ExtraChannel: " + first.caller +
                  " | ExtraExten: hold | ExtraPriority: 1 | ExtraContext: OnHold | "
                  "ActionID: Client-Request-UnjoinConference");
    EXPECT_EQ(NthAction("Bridge"), "Action: Bridge | Channel1: " + first.callee + " | Channel2: " + first.caller +
                                       " | Tone: Yes | ActionID: Complete-CallSwitch-Transfer");
    EXPECT_TRUE(WaitChannel(first.callee, [&](const amisim::ChannelInfo& c) {
        return c.bridged_with == first.caller && c.meetme_room.empty() && !c.on_hold;
    }));
    ASSERT_TRUE(alice.Until("201 Phone Up > 202 Phone Up; 203 Phone Up @201 > 201 Phone Down")) << alice.Seen();
    EXPECT_TRUE(Actions("Hangup").empty());

    // Unjoin the call whose own leg is gone: 203 leaves the room to wait on hold.
    ASSERT_TRUE(alice.Send(Ask("UnjoinConference", second.id)));
    EXPECT_TRUE(WaitChannel(second.caller,
                            [](const amisim::ChannelInfo& c) { return c.on_hold && c.meetme_room.empty(); }));
    ASSERT_TRUE(alice.Until("201 Phone Up > 202 Phone Up; 203 Phone OnHold > 201 Phone Down")) << alice.Seen();
}

// The last participant leaving ends the room, and its owner is hung up, as with MeetMe.
TEST_F(CallControlConfBridge, TheLastParticipantLeavingEndsTheOwnersLeg) {
    auto alice = Watch("201");
    auto call = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");
    ASSERT_TRUE(alice.Send(Ask("Conference", call.id)));
    ASSERT_TRUE(alice.Until("201 Phone Up @201 > 202 Phone Up @201")) << alice.Seen();
    ASSERT_TRUE(sim().HangupChannel(call.callee));
    EXPECT_EQ(NthAction("Hangup"), "Action: Hangup | Channel: " + call.caller + " | ActionID: Kivo-Hangup-" + call.caller);
    EXPECT_TRUE(WaitGone(call.caller));
    ASSERT_TRUE(alice.Until("")) << alice.Seen();
}

}  // namespace
}  // namespace quodex::testing
