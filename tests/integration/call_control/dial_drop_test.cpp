// Quick dial and Drop end to end: the client's request, the AMI action the exchange receives, and
// the call list while the exchange plays the call.
#include "call_control_fixture.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

// Registers 201's browser phone and waits until the exchange can ring it.
void ProvisionWebPhone(ListWatcher& alice) {
    ASSERT_TRUE(
        alice.Send(R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone201","Password":"wp"})"));
    ASSERT_TRUE(alice.Next("WebPhoneReady")) << "the browser phone was not provisioned";
}

TEST_F(CallControl, QuickDialRingsTheUsersDeviceThenTheNumber) {
    struct Case {
        const char* via;
        const char* extra;     // more keys of the request
        const char* channel;   // the Originate's first leg
        const char* marker;    // caller-id name prefix
        const char* device;    // what rings first
        const char* own_type;  // the user's party in the list
        // The number while the user's device rings: a placeholder behind a Local pair; the
        // dialplan extension for a device rung directly.
        const char* number_ringing;
    };
    const Case cases[] = {
        {"Phone", "", "Local/201@from-internal/n", "KivoIPPhone", "SIP/201", "Phone", "202 QuickDial Down"},
        {"Mobile", R"(,"Mobile":"0170000201")", "Local/0170000201@from-internal/n", "KivoMobilePhone",
         "SIP/trunk", "Mobile", "202 QuickDial Down"},
        {"WebPhone", R"(,"WebPhone":"SIP/KivoWebPhone201")", "SIP/KivoWebPhone201", "KivoWebPhone",
         "SIP/KivoWebPhone201", "WebPhone", "202 Application Up"},
    };
    auto alice = Watch("201");
    ProvisionWebPhone(alice);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.via);
        ClearExchange();
        const std::string req = "q" + std::to_string(++n);
        ASSERT_TRUE(alice.Send(R"({"Action":"Dial","Dial":"202","Via":")" + std::string(c.via) +
                               R"(","ReqID":")" + req + "\"" + c.extra + "}"));
        EXPECT_EQ(NthAction("Originate"), "Action: Originate | Channel: " + std::string(c.channel) +
                                              " | Callerid: " + c.marker + req +
                                              " <201> | Exten: 202 | Priority: 1 | Context: from-internal | "
                                              "Async: true | Variable: AMPUSER=201,REALCALLERIDNUM=201 | "
                                              "ActionID: Client-Request-KivoDial" +
                                              req + " <201>");

        // First the user's own device rings ("Dialing"); the number waits as a placeholder.
        std::string own = WaitRinging(c.device);
        ASSERT_NE(own, "");
        auto list = alice.Until("201 " + std::string(c.own_type) + " Dialing > " + c.number_ringing);
        ASSERT_TRUE(list) << alice.Seen();
        EXPECT_EQ(list->at(0).id, req);
        EXPECT_EQ(list->at(0).calling->channel, own);
        EXPECT_EQ(list->at(0).calling->req_id, req);

        // The user answers: the exchange dials the number from the user's context.
        ASSERT_TRUE(sim().AnswerChannel(own));
        std::string far = WaitRinging("SIP/202");
        ASSERT_NE(far, "");
        ASSERT_TRUE(alice.Until("201 " + std::string(c.own_type) + " Up > 202 Phone Ringing"))
            << alice.Seen();
        ASSERT_TRUE(sim().AnswerChannel(far));
        list = alice.Until("201 " + std::string(c.own_type) + " Up > 202 Phone Up");
        ASSERT_TRUE(list) << alice.Seen();
        EXPECT_EQ(list->at(0).id, req);
        EXPECT_EQ(list->at(0).calling->channel, own);
        EXPECT_EQ(list->at(0).called->channel, far);

        // The number hangs up: the exchange ends the whole call, and so does the list.
        ASSERT_TRUE(sim().HangupChannel(far));
        EXPECT_TRUE(WaitGone(own));
        EXPECT_TRUE(alice.Until("")) << alice.Seen();
    }
}

TEST_F(CallControl, DoubleClickedQuickDialIsRefusedWhileTheFirstIsPending) {
    auto console = Console();
    auto alice = Watch("201");
    ASSERT_TRUE(alice.Send(R"({"Action":"Dial","Dial":"203","Via":"Phone","ReqID":"d1"})"));
    ASSERT_TRUE(alice.Send(R"({"Action":"Dial","Dial":"203","Via":"Phone","ReqID":"d2"})"));
    EXPECT_EQ(NextError(*console),
              "(actionDial) DoubleClick, an old QuickDial Action with the same number was found");
    // Another number goes; it also marks the end of what the double click could have sent.
    ASSERT_TRUE(alice.Send(R"({"Action":"Dial","Dial":"202","Via":"Phone","ReqID":"d3"})"));
    ASSERT_NE(NthAction("Originate", 2), "");
    auto originates = Actions("Originate");
    ASSERT_EQ(originates.size(), 2u);
    EXPECT_EQ(originates[0].Get("ActionID"), "Client-Request-KivoDiald1 <201>");
    EXPECT_EQ(originates[1].Get("ActionID"), "Client-Request-KivoDiald3 <201>");
    ASSERT_TRUE(alice.Until("201 Phone Dialing > 203 QuickDial Down; 201 Phone Dialing > 202 QuickDial Down"))
        << alice.Seen();

    // 201 does not answer the first: the exchange reports the failed originate, the clients hear
    // of it, and the same number may be dialled again.
    std::string first;
    for (const auto& c : sim().LiveChannels())
        if (c.device == "SIP/201" && (first.empty() || c.snapshot.name < first)) first = c.snapshot.name;
    ASSERT_TRUE(sim().HangupChannel(first, 19));
    auto failed = console->ReadUntil("QuickDialFailed");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find(R"("ReqID":"d1")"), std::string::npos) << *failed;
    ASSERT_TRUE(alice.Until("201 Phone Dialing > 202 QuickDial Down")) << alice.Seen();
    ASSERT_TRUE(alice.Send(R"({"Action":"Dial","Dial":"203","Via":"Phone","ReqID":"d4"})"));
    ASSERT_TRUE(server().WaitForAction("Originate", 3));
    EXPECT_EQ(Actions("Originate").at(2).Get("ActionID"), "Client-Request-KivoDiald4 <201>");
}

TEST_F(CallControl, DropHangsUpBothPartiesOnlyForAPartyOfTheCall) {
    auto console = Console();
    auto alice = Watch("201");
    auto carol = Watch("203");
    auto call = PlaceAnsweredCall(alice, "SIP/201", "202", "SIP/202");
    ASSERT_NE(call.id, "");

    ASSERT_TRUE(carol.Send(R"({"Action":"Drop","Call":")" + call.id + R"("})"));
    EXPECT_EQ(NextError(*console), "(actionHangup) 203 is not a party of call " + call.id);
    // Digits from 201 mark the end of what 203's request could have sent.
    ASSERT_TRUE(alice.Send(R"({"Action":"DTMF","Call":")" + call.id + R"(","Digit":"5"})"));
    ASSERT_NE(NthAction("PlayDTMF"), "");
    EXPECT_TRUE(Actions("Hangup").empty());
    EXPECT_TRUE(server().exchange().Find(call.callee).has_value()) << "203's Drop ended nothing";

    ASSERT_TRUE(alice.Send(R"({"Action":"Drop","Call":")" + call.id + R"("})"));
    EXPECT_EQ(NthAction("Hangup", 1),
              "Action: Hangup | Channel: " + call.caller + " | ActionID: Kivo-Hangup-" + call.caller);
    EXPECT_EQ(NthAction("Hangup", 2),
              "Action: Hangup | Channel: " + call.callee + " | ActionID: Kivo-Hangup-" + call.callee);
    EXPECT_TRUE(WaitGone(call.caller));
    EXPECT_TRUE(WaitGone(call.callee));
    EXPECT_TRUE(alice.Until("")) << alice.Seen();
}

}  // namespace
}  // namespace quodex::testing
