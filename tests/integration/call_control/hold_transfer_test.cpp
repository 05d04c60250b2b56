// Hold, attended and blind transfer and DTMF end to end: the Redirect, Bridge or PlayDTMF the
// exchange receives, what the exchange does with it, and the call list afterwards.
#include <algorithm>

#include "call_control_fixture.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

// One direction of the call that 201 puts on hold. Both hold tests walk the same table, and
// user_calls tells them which end of the placed call is 201's own leg and which is the far party.
struct HoldCase {
    const char* what;
    const char* caller_device;
    const char* number;
    const char* callee_device;
    bool user_calls;           // 201 is the calling party
    const char* after_modern;  // the list once the exchange held the far party
};

// The list text keeps the calling party on the left whoever holds. In the second row 203 called
// 201, so the held party stands first: "203 Phone OnHold > 201 Phone Down".
const HoldCase kHoldCases[] = {
    {"201 called 202", "SIP/201", "202", "SIP/202", true, "201 Phone Down > 202 Phone OnHold"},
    {"203 called 201", "SIP/203", "201", "SIP/201", false, "203 Phone OnHold > 201 Phone Down"},
};

// A hold is one Redirect that moves both legs: the far party goes to the hold extension and 201's
// own leg, as ExtraChannel, to Hangup. The call keeps its ID and stays listed until the held party
// hangs up.
TEST_F(CallControl, HoldParksTheFarPartyAndReleasesTheOwnLeg) {
    for (const auto& c : kHoldCases) {
        SCOPED_TRACE(c.what);
        // Each case reads its Redirect with the same NthAction call, so the exchange has to be
        // cleared before the next round starts.
        ClearExchange();
        auto alice = Watch("201");
        auto call = PlaceAnsweredCall(alice, c.caller_device, c.number, c.callee_device);
        // With user_calls set, 201 is the caller, so the far party is the callee; in the other
        // case the two swap.
        const std::string far = c.user_calls ? call.callee : call.caller;
        const std::string own = c.user_calls ? call.caller : call.callee;

        ASSERT_TRUE(alice.Send(R"({"Action":"Hold","Call":")" + call.id + R"("})"));
        // The whole action is compared as one string, so the order of the fields counts as well as
        // their values.
        EXPECT_EQ(NthAction("Redirect"),
                  "Action: Redirect | Channel: " + far +
                      " | Exten: hold | Priority: 1 | Context: OnHold | ExtraChannel: " + own +
                      " | ExtraExten: Hangup | ExtraPriority: 1 | ExtraContext: Hangup | "
                      "ActionID: Client-Request-Hold");
        EXPECT_TRUE(WaitGone(own));
        EXPECT_TRUE(WaitChannel(far, [](const amisim::ChannelInfo& f) { return f.on_hold; }));
        auto list = alice.Until(c.after_modern);
        ASSERT_TRUE(list) << alice.Seen();
        EXPECT_EQ(list->at(0).id, call.id);
        // The list sorts parties by calling and called, not by own and far, so the side to check
        // depends on who placed the call.
        const auto& far_party = c.user_calls ? list->at(0).called : list->at(0).calling;
        const auto& own_party = c.user_calls ? list->at(0).calling : list->at(0).called;
        EXPECT_EQ(far_party->channel, far);
        // 201 is still listed as a party of the held call, but its phone is Down and no channel
        // belongs to it any more.
        EXPECT_EQ(own_party->channel, "");

        // The held party hangs up: the call is over.
        ASSERT_TRUE(sim().HangupChannel(far));
        // An empty description stands for an empty call list.
        EXPECT_TRUE(alice.Until("")) << alice.Seen();
    }
}

// Here the Redirect names the far party alone, without any Extra fields for 201's own leg. The
// test therefore doesn't wait for that leg to go and leaves after_modern unused.
TEST_F(CallControlAsterisk6, HoldRedirectsOnlyTheFarParty) {
    for (const auto& c : kHoldCases) {
        SCOPED_TRACE(c.what);
        ClearExchange();
        auto alice = Watch("201");
        auto call = PlaceAnsweredCall(alice, c.caller_device, c.number, c.callee_device);
        const std::string far = c.user_calls ? call.callee : call.caller;

        ASSERT_TRUE(alice.Send(R"({"Action":"Hold","Call":")" + call.id + R"("})"));
        EXPECT_EQ(NthAction("Redirect"), "Action: Redirect | Channel: " + far +
                                             " | Exten: hold | Priority: 1 | Context: OnHold | "
                                             "ActionID: Client-Request-Hold");
        ASSERT_TRUE(WaitChannel(far, [](const amisim::ChannelInfo& f) { return f.on_hold; }));
        // Only the far party's state is awaited, since nothing is claimed about 201's own side.
        // Both parties are tested for presence before either is read, because the predicate may
        // see a list where one is not set.
        auto list = alice.Until([&](const CallList& calls) {
            return calls.size() == 1 && calls[0].calling && calls[0].called &&
                   (c.user_calls ? calls[0].called : calls[0].calling)->state == "OnHold";
        });
        ASSERT_TRUE(list) << alice.Seen();
        EXPECT_EQ((c.user_calls ? list->at(0).called : list->at(0).calling)->channel, far);
        EXPECT_TRUE(Actions("Hangup").empty()) << "nothing else is sent for a call without a switch";
    }
}

// 201 talks to 202 (201 called) and to 203 (203 called 201); Transfer joins 202 and 203.
TEST_F(CallControl, AttendedTransferBridgesTheTwoFarParties) {
    // The order of Call1 and Call2 decides who becomes Channel1 and, later, the calling party.
    // With Call1 = 201->202 the result reads "202 > 203"; with the calls swapped it reads "203 >
    // 202".
    for (bool first_call_first : {true, false}) {
        SCOPED_TRACE(first_call_first ? "Call1 = 201->202" : "Call1 = 203->201");
        ClearExchange();
        auto alice = Watch("201");
        auto out = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");
        auto in = PlaceAnsweredCall(alice, "SIP/203", "201", "SIP/201");
        // Transfer names both calls by ID, so both must be in the client's list before it is sent.
        ASSERT_TRUE(alice.Until([](const CallList& calls) { return calls.size() == 2; })) << alice.Seen();
        const auto& call1 = first_call_first ? out : in;
        const auto& call2 = first_call_first ? in : out;
        const std::string far1 = first_call_first ? out.callee : in.caller;
        const std::string far2 = first_call_first ? in.caller : out.callee;

        ASSERT_TRUE(alice.Send(R"({"Action":"Transfer","Call1":")" + call1.id + R"(","Call2":")" + call2.id +
                               R"("})"));
        EXPECT_EQ(NthAction("Bridge"), "Action: Bridge | Channel1: " + far1 + " | Channel2: " + far2 +
                                           " | Tone: Yes | ActionID: Complete-CallSwitch-Transfer");
        // The new bridge has to stand before 201's legs are hung up. Until then those legs are
        // still the partners of 202 and 203.
        ASSERT_TRUE(WaitChannel(far1, [&](const amisim::ChannelInfo& f) { return f.bridged_with == far2; }));
        // A real exchange ends 201's legs once their partners are bridged away; the simulator leaves
        // them alone, so the test ends them.
        ASSERT_TRUE(sim().HangupChannel(out.caller));
        ASSERT_TRUE(sim().HangupChannel(in.callee));
        const std::string expected =
            first_call_first ? "202 Phone Up > 203 Phone Up" : "203 Phone Up > 202 Phone Up";
        auto list = alice.Until(expected);
        ASSERT_TRUE(list) << alice.Seen();
        EXPECT_EQ(list->at(0).calling->channel, far1);
        EXPECT_EQ(list->at(0).called->channel, far2);
        // The joined parties are listed under an ID of their own; neither of the two transferred
        // calls lives on.
        EXPECT_TRUE(list->at(0).id != call1.id && list->at(0).id != call2.id) << "a new call";
        EXPECT_TRUE(WaitChannel(far1, [&](const amisim::ChannelInfo& f) { return f.bridged_with == far2; }))
            << "the bridge outlives 201's legs";
    }
}

// The same transfer on the Asterisk 6 server, in one order only. The Bridge action must come
// without the Tone field that the other suite expects.
TEST_F(CallControlAsterisk6, AttendedTransferBridgesWithoutTone) {
    auto alice = Watch("201");
    auto out = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");
    auto in = PlaceAnsweredCall(alice, "SIP/203", "201", "SIP/201");
    ASSERT_TRUE(
        alice.Send(R"({"Action":"Transfer","Call1":")" + out.id + R"(","Call2":")" + in.id + R"("})"));
    EXPECT_EQ(NthAction("Bridge"), "Action: Bridge | Channel1: " + out.callee + " | Channel2: " + in.caller +
                                       " | ActionID: Complete-CallSwitch-Transfer");
    EXPECT_TRUE(
        WaitChannel(out.callee, [&](const amisim::ChannelInfo& f) { return f.bridged_with == in.caller; }));
    // 201's legs end, as on a real exchange (see above).
    ASSERT_TRUE(sim().HangupChannel(out.caller));
    ASSERT_TRUE(sim().HangupChannel(in.callee));
    ASSERT_TRUE(alice.Until("202 Phone Up > 203 Phone Up")) << alice.Seen();
}

// Here the called side transfers: 202 sends the request, so the far party that moves on to 203 is
// the caller, 201. The two clients show that 201's list follows although 202 asked.
TEST_F(CallControl, BlindTransferSendsTheFarPartyToTheNumber) {
    auto alice = Watch("201");
    auto bob = Watch("202");
    auto call = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");

    ASSERT_TRUE(bob.Send(R"({"Action":"BlindTransfer","Call":")" + call.id + R"(","Dial":"203"})"));
    // The dialled number becomes the extension for the far party, while 202's own leg travels as
    // ExtraChannel to Hangup, in the same shape as a hold.
    EXPECT_EQ(NthAction("Redirect"),
              "Action: Redirect | Channel: " + call.caller +
                  " | Exten: 203 | Priority: 1 | Context: from-internal | ExtraChannel: " + call.callee +
                  " | ExtraExten: Hangup | ExtraPriority: 1 | ExtraContext: Hangup | "
                  "ActionID: Client-Request-BlindTransfer");
    // The exchange releases 202 and dials 203 for 201.
    std::string carol = WaitRinging("SIP/203");
    // WaitRinging gives an empty name when no phone rang, and the steps below need a real channel.
    ASSERT_NE(carol, "");
    EXPECT_TRUE(WaitGone(call.callee));
    ASSERT_TRUE(sim().AnswerChannel(carol));
    // Channels and text are checked on the same list: 201 must still be on its first channel and
    // 203 on the one just answered, so neither the old call nor a half-built one can match.
    auto list = alice.Until([&](const CallList& calls) {
        return calls.size() == 1 && calls[0].calling && calls[0].called &&
               calls[0].calling->channel == call.caller && calls[0].called->channel == carol &&
               Describe(calls) == "201 Phone Up > 203 Phone Up";
    });
    ASSERT_TRUE(list) << alice.Seen();
    EXPECT_NE(list->at(0).id, call.id);
}

TEST_F(CallControl, DtmfReachesTheFarPartyWithoutALineFeed) {
    auto alice = Watch("201");
    auto call = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");
    // Inside the raw string the backslash and n stay two characters, which JSON decodes to a line
    // feed. The server thus gets four characters, "1", line feed, "2" and "#", and must play
    // three.
    ASSERT_TRUE(alice.Send(R"({"Action":"DTMF","Call":")" + call.id + R"(","Digit":"1\n2#"})"));
    // The exchange plays one digit per PlayDTMF: every digit has its own, in order.
    const std::string digits[] = {"1", "2", "#"};
    // NthAction counts from 1, hence i + 1. The digit also ends the ActionID, as in
    // Client-Request-PlayDTMF-2 for the second action.
    for (std::size_t i = 0; i < std::size(digits); ++i)
        EXPECT_EQ(NthAction("PlayDTMF", i + 1), "Action: PlayDTMF | Channel: " + call.callee + " | Digit: " +
                                                   digits[i] + " | ActionID: Client-Request-PlayDTMF-" + digits[i]);
    // The actions can be seen before the channel has taken in all digits, so the count is awaited
    // before the order is compared.
    ASSERT_TRUE(WaitChannel(call.callee, [](const amisim::ChannelInfo& f) { return f.dtmf.size() == 3; }));
    EXPECT_EQ(server().exchange().Find(call.callee)->dtmf, (std::vector<std::string>{"1", "2", "#"}));
}

}  // namespace
}  // namespace quodex::testing
