// The call switch end to end: the new leg's Originate to wait@OnHold, the exchange's
// KivoCallSwitch user event when it answers, the Bridge that completes the switch and the call
// list with 201's side on its new device; and CancelCallSwitch while the new leg rings.
#include "call_control_fixture.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

struct SwitchCase {
    const char* via;
    const char* extra;     // more keys of the request
    const char* channel;   // the Originate's new leg
    const char* marker;    // caller-id name prefix
    const char* device;    // the device that rings for the new leg
    const char* new_type;  // 201's party once switched
};

const SwitchCase kSwitchCases[] = {
    {"Phone", "", "Local/201@from-internal/n", "KivoIPPhone", "SIP/201", "Phone"},
    {"Mobile", R"(,"Mobile":"0170000201")", "Local/0170000201@from-internal/n", "KivoMobilePhone",
     "SIP/trunk", "Mobile"},
    {"WebPhone", R"(,"WebPhone":"SIP/KivoWebPhone201")", "SIP/KivoWebPhone201", "KivoWebPhone",
     "SIP/KivoWebPhone201", "WebPhone"},
};

std::string SwitchRequest(const SwitchCase& c, const std::string& call) {
    return R"({"Action":"CallSwitch","Call":")" + call + R"(","Via":")" + c.via + "\"" + c.extra + "}";
}

TEST_F(CallControl, CallSwitchMovesTheUsersSideToTheNewDevice) {
    auto alice = Watch("201");
    ASSERT_TRUE(
        alice.Send(R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone201","Password":"wp"})"));
    ASSERT_TRUE(alice.Next("WebPhoneReady"));
    for (const auto& c : kSwitchCases) {
        SCOPED_TRACE(c.via);
        ClearExchange();
        auto call = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");
        ASSERT_NE(call.id, "");

        ASSERT_TRUE(alice.Send(SwitchRequest(c, call.id)));
        EXPECT_EQ(NthAction("Originate"), "Action: Originate | Channel: " + std::string(c.channel) +
                                              " | Callerid: " + c.marker + call.id +
                                              " <201> | Exten: wait | Priority: 1 | Context: OnHold | "
                                              "Async: true | ActionID: Client-Request-KivoSwitch" +
                                              call.id + " <201>");
        ASSERT_TRUE(alice.Until("201 Phone Up ~" + std::string(c.via) + " > 202 Phone Up")) << alice.Seen();

        // The new leg answers, the exchange parks it at wait@OnHold and raises KivoCallSwitch.
        std::string fresh = WaitRinging(c.device);
        ASSERT_NE(fresh, "");
        ASSERT_TRUE(sim().AnswerChannel(fresh));
        EXPECT_EQ(NthAction("Bridge"), "Action: Bridge | Channel1: " + call.callee + " | Channel2: " + fresh +
                                           " | Tone: Yes | ActionID: Complete-CallSwitch-Transfer");
        EXPECT_EQ(NthAction("Hangup"),
                  "Action: Hangup | Channel: " + call.caller + " | ActionID: Kivo-Hangup-" + call.caller);
        EXPECT_TRUE(
            WaitChannel(fresh, [&](const amisim::ChannelInfo& f) { return f.bridged_with == call.callee; }));
        EXPECT_TRUE(WaitGone(call.caller));

        auto list = alice.Until("201 " + std::string(c.new_type) + " Up > 202 Phone Up");
        ASSERT_TRUE(list) << alice.Seen();
        EXPECT_EQ(list->at(0).id, call.id);
        EXPECT_EQ(list->at(0).calling->channel, fresh);
        EXPECT_EQ(list->at(0).called->channel, call.callee);
    }
}

TEST_F(CallControl, CancelCallSwitchHangsUpTheRingingNewLeg) {
    auto console = Console();
    auto alice = Watch("201");
    auto call = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");
    const std::string cancel = R"({"Action":"CancelCallSwitch","Call":")" + call.id + R"("})";

    ASSERT_TRUE(alice.Send(cancel));
    EXPECT_EQ(NextError(*console), "(actionCancelCallSwitch) No Trying State");

    ASSERT_TRUE(alice.Send(SwitchRequest(kSwitchCases[0], call.id)));
    ASSERT_TRUE(alice.Send(SwitchRequest(kSwitchCases[0], call.id)));
    EXPECT_EQ(NextError(*console), "(actionCallSwitch) DoubleClick, an old CallSwitch Action was found");
    std::string fresh = WaitRinging("SIP/201");
    ASSERT_NE(fresh, "");
    ASSERT_TRUE(alice.Until("201 Phone Up ~Phone > 202 Phone Up")) << alice.Seen();

    ASSERT_TRUE(alice.Send(cancel));
    EXPECT_EQ(NthAction("Hangup"),
              "Action: Hangup | Channel: " + fresh + " | ActionID: Client-Request-Hangup-CancelCallSwitch");
    EXPECT_TRUE(WaitGone(fresh));
    EXPECT_EQ(Actions("Originate").size(), 1u);
    EXPECT_TRUE(Actions("Bridge").empty());

    // The exchange reports the new leg's failure; the call goes on as it was, no switch pending.
    auto failed = console->ReadUntil("CallSwitchFailed");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find(R"("ReqID":")" + call.id + "\""), std::string::npos) << *failed;
    auto list = alice.Until([&](const CallList& calls) {
        return Describe(calls) == "201 Phone Up > 202 Phone Up" && calls[0].calling->channel == call.caller &&
               calls[0].called->channel == call.callee;
    });
    ASSERT_TRUE(list) << alice.Seen();
    EXPECT_TRUE(WaitChannel(call.caller,
                            [&](const amisim::ChannelInfo& f) { return f.bridged_with == call.callee; }));
}

}  // namespace
}  // namespace quodex::testing
