// Client messages through the intake: parsing, the debug copy, dispatch by name, error reports
// and the AMI actions queued, with the real update publisher and client registry.
#include <gtest/gtest.h>

#include "activecalls/clients/action_intake.hpp"
#include "intake_fixture.hpp"
#include "support/log_capture.hpp"

#include <utility>

namespace quodex::clients::testing {
namespace {

TEST_F(IntakeTest, MessagesThatAreNoObjectOfTextsAreRefusedBeforeAnythingHappens) {
    // The cases cover a number, a boolean, null, an array and an object as a value, then an array
    // and a bare string at the top level, an object without its closing brace, and empty input.
    const char* refused[] = {
        R"({"Action":"Dial","ReqID":5})",     R"({"Action":"Dial","Via":true})",
        R"({"Action":"Dial","Dial":null})",   R"({"Action":"Dial","Dial":["201"]})",
        R"({"Action":"Dial","Dial":{"a":"b"}})", R"(["Dial"])",
        R"("Dial")",                           R"({"Action":"Dial")",
        "",
    };
    for (const char* message : refused) {
        auto r = Send("p1", message);
        ASSERT_TRUE(r.err) << message;
        // rfind with start position 0 can match at the very beginning only, which makes this a
        // prefix test; the parser's own detail after the prefix is left open.
        EXPECT_EQ(r.err.text().rfind("(NewAction) failed to parse Action. ", 0), 0u) << r.err.text();
        EXPECT_EQ(r.value, nullptr);
        // Drain empties the queue, so the count of one belongs to this message and the next round
        // starts from nothing.
        auto errors = Drain(*queues_.error);
        ASSERT_EQ(errors.size(), 1u) << message;
        EXPECT_NE(errors[0].find(R"({"MessageType":"KivoError","Message":"(NewAction) failed to parse Action. )"),
                  std::string::npos);
        // The debug copy is made from a parsed action, so a message that fails to parse must leave
        // none behind.
        EXPECT_TRUE(Drain(*queues_.client_action).empty()) << "no copy of " << message;
        EXPECT_TRUE(Commands().empty());
    }
}

TEST_F(IntakeTest, IgnoredNamesDoNothingButAreCopied) {
    quodex::testing::LogCapture log;
    // Besides names without an effect, the list holds "dial" in lower case, which shows that names
    // are matched with case, and an object that has no Action key at all.
    const char* ignored[] = {
        R"({"Action":"Answer"})",        R"({"Action":"ConferenceTest"})", R"({"Action":"ConferenceWithPhone"})",
        R"({"Action":"Set Extension"})", R"({"Action":"dial","Dial":"202"})", R"({"Dial":"202"})",
        R"({"Action":"Reboot"})",
    };
    for (const char* message : ignored) {
        auto r = Send("p1", message);
        EXPECT_FALSE(r.err) << message;
        // An ignored message still yields its parsed action, unlike a refused one, whose value is
        // null.
        ASSERT_NE(r.value, nullptr);
        EXPECT_EQ(Drain(*queues_.client_action).size(), 1u) << message;
        EXPECT_TRUE(Drain(*queues_.error).empty()) << message;
        EXPECT_TRUE(Commands().empty()) << message;
    }
    // Ignoring is silent: after all these messages the log is empty, just as the error queue was
    // after each of them.
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(IntakeTest, CopyForTheDebugConsolesHidesPasswords) {
    // The client has to be registered before it can set a softphone name; without an entry the
    // registry answers "No client was found".
    auto conn = Connect("p7");
    auto r = Send("p7", R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone201","Password":"top\"secret"})");
    ASSERT_FALSE(r.err);
    auto copies = Drain(*queues_.client_action);
    ASSERT_EQ(copies.size(), 1u);
    // The keys come out sorted, Password before Username although the message had them the other
    // way round. The mask is eight asterisks for a password of ten characters, so it does not give
    // away the length.
    EXPECT_EQ(copies[0],
              R"({"MessageType":"KivoAction","Action":{"Action":"SetIAXUserName","Password":"********",)"
              R"("Username":"KivoMobilePhone201"},"Userdata":)" + User("201").String() + "}");
    // The request itself keeps the password: the peer is created with it.
    EXPECT_EQ(r.value->Get("Password"), "top\"secret");
    auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    // The command carries the password with its quote unescaped: JSON escaping ends at the parser
    // and must not leak into the peer's secret.
    EXPECT_NE(commands[0].find("Value-000001: top\"secret\r\n"), std::string::npos) << commands[0];
    // The returned action also remembers who sent it and over which connection.
    EXPECT_EQ(r.value->owner, "p7");
    EXPECT_EQ(r.value->conn, conn);
}

TEST_F(IntakeTest, HandlerErrorsAreLoggedAndReportedToEveryErrorSubscriber) {
    quodex::testing::LogCapture log;
    // No client under p9: the registry refuses.
    ASSERT_FALSE(Send("p9", R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone201"})").err);
    EXPECT_EQ(Drain(*queues_.error),
              std::vector<std::string>{R"({"MessageType":"KivoError","Message":"(CurrentClients.New) No client was found"})"});
    // The log line has the extra prefix "(ProcessAction)", which the text in the error queue
    // lacks. Send itself returned no error, because a handler's refusal travels through the queue
    // and the log, not through the result.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ActiveCalls: (ProcessAction) (CurrentClients.New) No client was found"});

    // Each name reaches its handler, whose refusal is reported the same way.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"Action":"Dial","Dial":"202","Via":"Fax"})", "(actionDial) Wrong Via"},
        {R"({"Action":"Drop","Call":"c1"})", "(actionHangup) (FindID) no calls were found"},
        {R"({"Action":"CancelCallSwitch"})", "(actionCancelCallSwitch) (FindID) empty id"},
        {R"({"Action":"Hold","Call":"c1"})", "(actionHold) (FindID) no calls were found"},
        {R"({"Action":"Transfer","Call1":"c1","Call2":"c2"})", "(actionTransfer) (FindID) no calls were found"},
        {R"({"Action":"BlindTransfer","Call":"c1"})", "(actionBlindTransfer) (FindID) no calls were found"},
        {R"({"Action":"DTMF","Call":"c1"})", "(actionDTMF) (FindID) no calls were found"},
        {R"({"Action":"CallSwitch","Call":"c1"})", "(actionCallSwitch) No client was found"},
        {R"({"Action":"Conference","Call":"c1"})", "(actionConference) (FindID) no calls were found"},
        {R"({"Action":"JoinConference","Call":"c1"})", "(actionConference) (FindID) no calls were found"},
        {R"({"Action":"UnjoinConference","Call":"c1"})", "(actionUnjoin) (FindID) no calls were found"},
    };
    // Expected texts are pasted into the JSON as they are, which works because none of them needs
    // escaping. JoinConference reports as (actionConference), the same as Conference, and
    // CancelCallSwitch without a Call gives "empty id" where an unknown id gives "no calls were
    // found".
    for (const auto& [message, error] : refused) {
        ASSERT_FALSE(Send("p9", message).err);
        EXPECT_EQ(Drain(*queues_.error),
                  std::vector<std::string>{std::string(R"({"MessageType":"KivoError","Message":")") + error + R"("})"});
        EXPECT_TRUE(Commands().empty()) << message;
    }
}

TEST_F(IntakeTest, ActionReturnedBesideAnErrorIsStillSent) {
    // The same request id twice: the registry refuses the second, the Originate goes anyway.
    ASSERT_FALSE(Send("p9", R"({"Action":"Dial","Dial":"202","Via":"Phone","ReqID":"r1"})").err);
    // Commands takes what is queued, so reading the first Originate here makes the count further
    // down apply to the second request alone.
    ASSERT_EQ(Commands().size(), 1u);
    ASSERT_FALSE(Send("p9", R"({"Action":"Dial","Dial":"203","Via":"Phone","ReqID":"r1"})").err);
    auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    // The extension tells the two requests apart: 203 belongs to the one whose id was refused.
    EXPECT_NE(commands[0].find("Exten: 203\r\n"), std::string::npos) << commands[0];
    EXPECT_EQ(Drain(*queues_.error),
              std::vector<std::string>{R"({"MessageType":"KivoError","Message":"(actionDial) (New) QuickDial is old, ReqID = r1, Extension = 201"})"});
}

TEST_F(IntakeTest, DeskPhoneOfAUserWithATerminalIsRungDirectly) {
    // The fixture's user gets a Terminal here, and this same object goes to both Connect and
    // NewAction, so the registry entry and the sender agree.
    configs::UserData user = User("201");
    user.Terminal = "SIP/201";
    ASSERT_FALSE(Connect("p4", user) == nullptr);
    // The request ids differ because a repeated id is refused as old, which would put an error
    // beside the second action.
    for (const char* message : {R"({"Action":"Dial","Dial":"202","Via":"Phone","ReqID":"t1"})",
                                R"({"Action":"Dial","Dial":"203","Via":"Phone","ReqID":"t2"})"})
        ASSERT_FALSE(intake_.NewAction("p4", message, user, conns_["p4"]).err);
    auto commands = Commands();
    ASSERT_EQ(commands.size(), 2u);
    // The line breaks on both sides make the whole header line match: the channel is the terminal
    // "SIP/201" with "/n" appended and nothing more.
    for (const auto& c : commands) EXPECT_NE(c.find("\r\nChannel: SIP/201/n\r\n"), std::string::npos) << c;
}

TEST_F(IntakeTest, ConnectAndDisconnectKeepTheRegistry) {
    // The connection is made by hand instead of through the fixture's Connect, because here the
    // Connect action itself has to create the registry entry.
    auto conn = std::make_shared<RecordingConnection>();
    ASSERT_FALSE(intake_.NewAction("p3", R"({"Action":"Connect"})", User("202"), conn).err);
    auto client = clients_.Get("p3");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Userdata.Extension, "202");
    EXPECT_EQ(client->conn, conn);
    ASSERT_FALSE(intake_.NewAction("p3", R"({"Action":"Disconnect"})", User("202"), conn).err);
    EXPECT_FALSE(clients_.Get("p3"));
    EXPECT_TRUE(Drain(*queues_.error).empty());
    // A second Disconnect finds nothing to remove and says so.
    quodex::testing::LogCapture log;
    // The message still counts as accepted; the failed removal appears as one entry in the error
    // queue.
    ASSERT_FALSE(intake_.NewAction("p3", R"({"Action":"Disconnect"})", User("202"), conn).err);
    EXPECT_EQ(Drain(*queues_.error).size(), 1u);
}

TEST(KivoActionText, ParsedKeysAreWrittenInByteOrderWithTheUser) {
    auto parsed = ParseAction(R"({"Via":"Phone","Action":"Dial","Dial":"<202>"})");
    ASSERT_FALSE(parsed.err);
    KivoAction a;
    a.action = parsed.value;
    a.Userdata.Extension = "201";
    EXPECT_EQ(a.String(), R"({"MessageType":"KivoAction","Action":{"Action":"Dial","Dial":"\u003c202\u003e","Via":"Phone"},)"
                          R"("Userdata":)" + a.Userdata.String() + "}");
    // Get answers a missing key with an empty text instead of failing, so it takes Has to learn
    // that the key is absent.
    EXPECT_EQ(a.Get("Missing"), "");
    EXPECT_FALSE(a.Has("Missing"));
    EXPECT_TRUE(a.Has("Via"));
}

}  // namespace
}  // namespace quodex::clients::testing
