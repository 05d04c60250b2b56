// Conferences end to end: 201's room is started from one call, a second call joins it, and both
// calls are taken out again; the MeetMe events of the exchange show in the call list.
#include "call_control_fixture.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

std::string Request(const char* action, const std::string& call) {
    return R"({"Action":")" + std::string(action) + R"(","Call":")" + call + R"("})";
}

std::string SetRoom(const std::string& channel) {
    return "Action: Setvar | Channel: " + channel + " | Variable: MEETME_ROOMNUM | Value: 201";
}

bool InRoom(const amisim::ChannelInfo& c) {
    return c.meetme_room == "201";
}

TEST_F(CallControl, ConferenceStartsJoinsAndUnjoins) {
    auto console = Console();
    auto alice = Watch("201");
    auto first = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");

    // Start: both parties of the first call go into room 201.
    ASSERT_TRUE(alice.Send(Request("Conference", first.id)));
    EXPECT_EQ(NthAction("Setvar", 1), SetRoom(first.callee));
    EXPECT_EQ(NthAction("Setvar", 2), SetRoom(first.caller));
    EXPECT_EQ(NthAction("Redirect"),
              "Action: Redirect | Channel: " + first.callee +
                  " | Exten: Conference | Priority: 1 | Context: Conference | ExtraChannel: " + first.caller +
                  " | ExtraExten: Conference | ExtraPriority: 1 | ExtraContext: Conference | "
                  "ActionID: Client-Request-StartConference");
    EXPECT_TRUE(WaitChannel(first.callee, InRoom));
    EXPECT_TRUE(WaitChannel(first.caller, InRoom));
    ASSERT_TRUE(alice.Until("201 Phone Up @201 > 202 Phone Up @201")) << alice.Seen();

    ASSERT_TRUE(alice.Send(Request("JoinConference", first.id)));
    EXPECT_EQ(NextError(*console), "(actionConference) Call is already added to Conference 201 ");

    // Join: 203 calls 201 and is added; 201's leg of that call is released.
    auto second = PlaceAnsweredCall(alice, "SIP/203", "201", "SIP/201");
    ASSERT_TRUE(alice.Send(Request("Conference", second.id)));
    EXPECT_EQ(NthAction("Setvar", 3), SetRoom(second.caller));
    EXPECT_EQ(NthAction("Redirect", 2),
              "Action: Redirect | Channel: " + second.caller +
                  " | Exten: Conference | Priority: 1 | Context: Conference | "
                  "ExtraChannel: " +
                  second.callee +
                  " | ExtraExten: Hangup | ExtraPriority: 1 | ExtraContext: Hangup | "
                  "ActionID: Client-Request-JoinConference");
    EXPECT_TRUE(WaitChannel(second.caller, InRoom));
    EXPECT_TRUE(WaitGone(second.callee));
    ASSERT_TRUE(alice.Until("201 Phone Up @201 > 202 Phone Up @201; 203 Phone Up @201 > 201 Phone Down"))
        << alice.Seen();

    // Unjoin the call whose own leg is gone: 203 waits on hold.
    ASSERT_TRUE(alice.Send(Request("UnjoinConference", second.id)));
    EXPECT_EQ(NthAction("Redirect", 3), "Action: Redirect | Channel: " + second.caller +
                                            " | Exten: hold | Priority: 1 | Context: OnHold | "
                                            "ActionID: Kivo-Hold");
    EXPECT_TRUE(WaitChannel(second.caller,
                            [](const amisim::ChannelInfo& c) { return c.on_hold && c.meetme_room.empty(); }));
    ASSERT_TRUE(alice.Until("201 Phone Up @201 > 202 Phone Up @201; 203 Phone OnHold > 201 Phone Down"))
        << alice.Seen();

    // Unjoin the call whose own leg is in the room: 201 and 202 talk directly again. (Asterisk
    // reports the room's leave of a channel taken out by Bridge under the masqueraded name
    // "Bridge/<channel>"; the simulator uses the channel's own name, which reads as a real leave,
    // so the call list after this step is not looked at.)
    ASSERT_TRUE(alice.Send(Request("UnjoinConference", first.id)));
    EXPECT_EQ(NthAction("Bridge"), "Action: Bridge | Channel1: " + first.callee +
                                       " | Channel2: " + first.caller +
                                       " | Tone: Yes | ActionID: Complete-CallSwitch-Transfer");
    EXPECT_TRUE(WaitChannel(first.callee, [&](const amisim::ChannelInfo& c) {
        return c.bridged_with == first.caller && c.meetme_room.empty();
    }));
}

TEST_F(CallControlAsterisk6, ConferenceStartMovesOneChannelAtATime) {
    auto alice = Watch("201");
    auto call = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");
    ASSERT_TRUE(alice.Send(Request("Conference", call.id)));
    EXPECT_EQ(NthAction("Setvar", 1), SetRoom(call.callee));
    EXPECT_EQ(NthAction("Setvar", 2), SetRoom(call.caller));
    EXPECT_EQ(NthAction("Redirect"), "Action: Redirect | Channel: " + call.callee +
                                         " | Exten: Conference | Priority: 1 | Context: Conference | "
                                         "ActionID: Kivo-Redirect-Channel");
    EXPECT_EQ(NthAction("Hangup"),
              "Action: Hangup | Channel: " + call.caller + " | ActionID: Kivo-Hangup-" + call.caller);
    EXPECT_TRUE(WaitChannel(call.callee, InRoom));
    EXPECT_TRUE(WaitGone(call.caller));
    ASSERT_TRUE(alice.Until("201 Phone Down > 202 Phone Up @201")) << alice.Seen();
}

}  // namespace
}  // namespace quodex::testing
