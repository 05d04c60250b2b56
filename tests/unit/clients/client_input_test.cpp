// Values from clients that reach an Originate or a Redirect: numbers hold dial characters only,
// devices are the sender's own, softphone names are the sender's own, and nothing a client sends
// can make the server keep without bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake_fixture.hpp"

namespace quodex::clients::testing {
namespace {

using Texts = std::vector<std::string>;

// Replaces every "{call}" of `text` by `id`.
std::string WithCall(std::string text, const std::string& id) {
    // Each search resumes at the start of the inserted id, so the id itself must not contain the
    // mark. The 6 is the length of "{call}": with id c1, "Call":"{call}" becomes "Call":"c1".
    for (auto at = text.find("{call}"); at != std::string::npos; at = text.find("{call}", at))
        text.replace(at, 6, id);
    return text;
}

// The value of one header line of an action text; "" when it has none.
std::string Header(const std::string& action, const std::string& name) {
    // The leading line break ties the name to the start of a line, so "Exten" cannot match inside
    // another header. It also means that the very first line of an action is never found.
    const std::string key = "\r\n" + name + ": ";
    auto at = action.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    // From "\r\nExten: *97\r\n" this cuts "*97". If no line break follows, the length becomes huge
    // and substr stops at the end of the text.
    return action.substr(at, action.find("\r\n", at) - at);
}

// User 201 (desk phone SIP/201) on p1 with both softphones provisioned, user 202 on p2 with its
// browser phone, and a running call between their desk phones.
class ClientInputTest : public IntakeTest {
  protected:
    // The order matters: Terminal is set before alice_ is registered, and both clients are
    // registered before they name their softphones, since the registry refuses a name for an
    // unknown client.
    void SetUp() override {
        alice_.Terminal = "SIP/201";
        Connect("p1", alice_);
        Connect("p2", bob_);
        ASSERT_FALSE(SendAs("p1", alice_,
                            R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone201","Password":"w"})")
                         .err);
        ASSERT_FALSE(SendAs("p1", alice_,
                            R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone201","Password":"m"})")
                         .err);
        ASSERT_FALSE(SendAs("p2", bob_,
                            R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone202","Password":"w"})")
                         .err);
        ASSERT_FALSE(model_.calls.CreateNewCall(Leg("201", "SIP/201-1"), Leg("202", "SIP/202-2")));
        call_ = model_.calls[0].ID;
        // Stops here if any step of the setup was refused; reading the errors also empties their
        // queue.
        ASSERT_EQ(Errors(), Texts{});
        // Discards the commands and debug copies that provisioning produced, so that the counts in
        // the tests begin at zero.
        Commands();
        Drain(*queues_.client_action);
    }

    // Builds a segment by hand without going through the segment list. The Up state is set on the
    // segment and on its channel alike, so that both describe a connected leg.
    static model::SegmentPtr Leg(const std::string& ext, const std::string& channel) {
        auto seg = std::make_shared<model::KivoSegment>();
        seg->Extension = ext;
        seg->State = "Up";
        seg->Channel = std::make_shared<model::Channel>();
        seg->Channel->Set("Channel", channel);
        seg->Channel->Set("state", "Up");
        return seg;
    }

    // 201 gets its desk phone in SetUp, while 202 is left without a Terminal there.
    configs::UserData alice_ = User("201");
    configs::UserData bob_ = User("202");
    std::string call_;
};

TEST_F(ClientInputTest, RefusedValuesSendNothingAndChangeNothing) {
    // Shared by the Dial and the CallSwitch case, which differ in the handler's prefix alone.
    const std::string mobile_fraud =
        R"(the mobile number "0900666@from-trunk-privileged/n" may hold only digits, *, # and a leading +)";
    // The error is a std::string, not a char pointer, because some entries are built by
    // concatenation.
    const struct {
        const char* message;
        std::string error;
    } cases[] = {
        // A mobile number that names a context of its own.
        {R"({"Action":"Dial","Dial":"202","Via":"Mobile","Mobile":"0900666@from-trunk-privileged/n","ReqID":"r1"})",
         "(actionDial) " + mobile_fraud},
        {R"({"Action":"CallSwitch","Call":"{call}","Via":"Mobile","Mobile":"0900666@from-trunk-privileged/n"})",
         "(actionCallSwitch) " + mobile_fraud},
        {R"({"Action":"Dial","Dial":"202","Via":"Mobile","ReqID":"r1"})",
         "(actionDial) the mobile number is empty"},
        // Devices that are no device of the sender's.
        {R"({"Action":"Dial","Dial":"202","Via":"WebPhone","WebPhone":"SIP/provider-trunk/00881234","ReqID":"r1"})",
         R"((actionDial) the device "SIP/provider-trunk/00881234" is not one of extension 201's own)"},
        {R"({"Action":"Dial","Dial":"202","Via":"WebPhone","WebPhone":"DAHDI/g0/00881234","ReqID":"r1"})",
         R"((actionDial) the device "DAHDI/g0/00881234" is not one of extension 201's own)"},
        {R"({"Action":"Dial","Dial":"203","Via":"WebPhone","WebPhone":"SIP/KivoWebPhone202","ReqID":"r1"})",
         R"((actionDial) the device "SIP/KivoWebPhone202" is not one of extension 201's own)"},
        {R"({"Action":"Dial","Dial":"203","Via":"WebPhone","WebPhone":"SIP/KivoWebPhone201/00881234","ReqID":"r1"})",
         R"((actionDial) the device "SIP/KivoWebPhone201/00881234" is not one of extension 201's own)"},
        {R"({"Action":"Dial","Dial":"203","Via":"WebPhone","WebPhone":"SIP/201/n","ReqID":"r1"})",
         R"((actionDial) the device "SIP/201/n" is not one of extension 201's own)"},
        {R"({"Action":"Dial","Dial":"203","Via":"WebPhone","ReqID":"r1"})",
         R"((actionDial) the device "" is not one of extension 201's own)"},
        {R"({"Action":"CallSwitch","Call":"{call}","Via":"WebPhone","WebPhone":"SIP/provider-trunk/00881234"})",
         R"((actionCallSwitch) the device "SIP/provider-trunk/00881234" is not one of extension 201's own)"},
        // Numbers to dial that are more than a number.
        {R"({"Action":"Dial","Dial":"0088@from-trunk-privileged","Via":"Phone","ReqID":"r1"})",
         R"((actionDial) the number to dial "0088@from-trunk-privileged" may hold only digits, *, # and a leading +)"},
        {R"({"Action":"Dial","Dial":"2+02","Via":"Phone","ReqID":"r1"})",
         R"((actionDial) the number to dial "2+02" may hold only digits, *, # and a leading +)"},
        {R"({"Action":"Dial","Dial":"202 ","Via":"Phone","ReqID":"r1"})",
         R"((actionDial) the number to dial "202 " may hold only digits, *, # and a leading +)"},
        {R"({"Action":"Dial","Dial":"+","Via":"Phone","ReqID":"r1"})",
         R"((actionDial) the number to dial "+" has no digits)"},
        {R"({"Action":"Dial","Via":"Phone","ReqID":"r1"})", "(actionDial) the number to dial is empty"},
        {R"({"Action":"Dial","Dial":"123456789012345678901234567890123","Via":"Phone","ReqID":"r1"})",
         "(actionDial) the number to dial is longer than 32 characters"},
        {R"({"Action":"BlindTransfer","Call":"{call}","Dial":"0088@from-trunk-privileged"})",
         R"((actionBlindTransfer) the transfer target "0088@from-trunk-privileged" may hold only digits, *, # and a leading +)"},
        // A request id is kept while its request is pending.
        {R"({"Action":"Dial","Dial":"202","Via":"Phone","ReqID":"r12345678901234567890123456789012345678901234567890123456789012345"})",
         "(actionDial) the request id is longer than 64 bytes"},
    };
    // A text snapshot of all calls: comparing it after each case catches any change to a call, not
    // just to the field a case aims at.
    const std::string calls_before = model_.calls.String();
    // Many cases reuse the request id r1. That works only while a refused request leaves nothing
    // pending; otherwise a later case would fail as an old QuickDial, with another error text. The
    // number that is too long has 33 digits, one over the limit of 32.
    for (const auto& c : cases) {
        const std::string message = WithCall(c.message, call_);
        // No error comes back here even though the action is refused: handlers report through the
        // error queue, which the next check reads.
        ASSERT_FALSE(SendAs("p1", alice_, message).err) << message;
        EXPECT_EQ(Errors(), Texts{c.error}) << message;
        EXPECT_EQ(Commands(), Texts{}) << message;
        EXPECT_TRUE(model_.quick_dials.Entries().empty()) << message;
        EXPECT_TRUE(model_.call_switches.Entries().empty()) << message;
        // A refused device must not be remembered as the client's web phone either.
        EXPECT_EQ(clients_.Get("p1")->WebPhone, "") << message;
        EXPECT_EQ(model_.calls.String(), calls_before) << message;
    }
}

TEST_F(ClientInputTest, OwnDevicesAndDialNumbersStillGoOut) {
    // Each case names the header in which the client's value ends up: Exten for a dialled number,
    // Channel for the device or mobile number that is rung.
    const struct {
        const char* message;
        const char* header;  // the header that carries the client's value
        const char* value;
    } cases[] = {
        {R"({"Action":"Dial","Dial":"*97","Via":"Phone","ReqID":"a1"})", "Exten", "*97"},
        {R"({"Action":"Dial","Dial":"#31#202","Via":"Phone","ReqID":"a2"})", "Exten", "#31#202"},
        {R"({"Action":"Dial","Dial":"+4930123456","Via":"Mobile","Mobile":"+491701234567","ReqID":"a3"})",
         "Channel", "Local/+491701234567@from-internal/n"},
        {R"({"Action":"Dial","Dial":"203","Via":"WebPhone","WebPhone":"SIP/KivoWebPhone201","ReqID":"a4"})",
         "Channel", "SIP/KivoWebPhone201"},
        {R"({"Action":"Dial","Dial":"204","Via":"WebPhone","WebPhone":"IAX2/KivoMobilePhone201","ReqID":"a5"})",
         "Channel", "IAX2/KivoMobilePhone201"},
        {R"({"Action":"Dial","Dial":"205","Via":"WebPhone","WebPhone":"SIP/201","ReqID":"a6"})", "Channel",
         "SIP/201"},
        {R"({"Action":"CallSwitch","Call":"{call}","Via":"WebPhone","WebPhone":"SIP/KivoWebPhone201"})",
         "Channel", "SIP/KivoWebPhone201"},
        {R"({"Action":"CallSwitch","Call":"{call}","Via":"Mobile","Mobile":"0170000201"})", "Channel",
         "Local/0170000201@from-internal/n"},
    };
    // Dials stay pending in this test, so every one needs an id of its own. With the one sent from
    // p3 below there are seven, still under the limit of eight for one user.
    for (const auto& c : cases) {
        const std::string message = WithCall(c.message, call_);
        ASSERT_FALSE(SendAs("p1", alice_, message).err) << message;
        EXPECT_EQ(Errors(), Texts{}) << message;
        auto commands = Commands();
        ASSERT_EQ(commands.size(), 1u) << message;
        // Compares the complete header value. A mobile number is wrapped, as in
        // "Local/0170000201@from-internal/n", while a device of the user's own passes through
        // unchanged.
        EXPECT_EQ(Header(commands[0], c.header), c.value) << message;
    }

    // A softphone of the user provisioned on another of the user's connections is the user's too.
    Connect("p3", alice_);
    // p3 has set no softphone name itself; SIP/KivoWebPhone201 was provisioned on p1. Ownership
    // therefore follows the user's extension and not the single connection.
    ASSERT_FALSE(
        SendAs(
            "p3", alice_,
            R"({"Action":"Dial","Dial":"206","Via":"WebPhone","WebPhone":"SIP/KivoWebPhone201","ReqID":"a7"})")
            .err);
    EXPECT_EQ(Errors(), Texts{});
    EXPECT_EQ(Commands().size(), 1u);

    // The blind transfer target is dialled in the user's context.
    ASSERT_FALSE(
        SendAs("p1", alice_, WithCall(R"({"Action":"BlindTransfer","Call":"{call}","Dial":"*203"})", call_))
            .err);
    EXPECT_EQ(Errors(), Texts{});
    auto redirect = Commands();
    ASSERT_EQ(redirect.size(), 1u);
    // The star is kept: dial characters of a transfer target reach the Redirect as they were sent.
    EXPECT_EQ(Header(redirect[0], "Exten"), "*203");
}

TEST_F(ClientInputTest, SoftphoneNamesAreTheSendersOwn) {
    // The name must equal the prefix plus the sender's extension exactly. The cases try another
    // user's extension, none at all, one digit too many (2010) and one too few (20), so a mere
    // prefix comparison in either direction would fail here.
    const struct {
        const char* message;
        const char* error;
    } cases[] = {
        {R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone202","Password":"x"})",
         R"((actionSetIAXUserName) the softphone name "KivoMobilePhone202" is not KivoMobilePhone201, the name of extension 201)"},
        {R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone","Password":"x"})",
         R"((actionSetIAXUserName) the softphone name "KivoMobilePhone" is not KivoMobilePhone201, the name of extension 201)"},
        {R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone2010","Password":"x"})",
         R"((actionSetIAXUserName) the softphone name "KivoMobilePhone2010" is not KivoMobilePhone201, the name of extension 201)"},
        {R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone202","Password":"x"})",
         R"((actionSetWebPhoneUserName) the softphone name "KivoWebPhone202" is not KivoWebPhone201, the name of extension 201)"},
        {R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone20","Password":"x"})",
         R"((actionSetWebPhoneUserName) the softphone name "KivoWebPhone20" is not KivoWebPhone201, the name of extension 201)"},
    };
    // A fresh connection of 201 that has not provisioned anything yet.
    auto conn = Connect("p4", alice_);
    for (const auto& c : cases) {
        ASSERT_FALSE(SendAs("p4", alice_, c.message).err) << c.message;
        EXPECT_EQ(Errors(), Texts{c.error}) << c.message;
        EXPECT_EQ(Commands(), Texts{}) << c.message;
        // The connection itself receives nothing, so a client cannot take a refused name for an
        // accepted one; the error goes to the error queue.
        EXPECT_EQ(conn->Take(), Texts{}) << "no feedback for " << c.message;
        // The refused name must not be stored, because the disconnect below works from what the
        // registry holds for this client.
        EXPECT_EQ(clients_.Get("p4")->IaxUsername, "") << c.message;
        EXPECT_EQ(clients_.Get("p4")->WebPhoneUsername, "") << c.message;
    }
    // Its disconnect deletes no peer of 202's.
    ASSERT_FALSE(SendAs("p4", alice_, R"({"Action":"Disconnect"})").err);
    // With no name stored there is no peer to remove, so the disconnect queues no command.
    EXPECT_EQ(Commands(), Texts{});
    EXPECT_EQ(Errors(), Texts{});
}

TEST_F(ClientInputTest, ActionsAreBoundedWhenParsed) {
    std::string many_keys = R"({"Action":"Dial")";
    // Action plus k0 to k31 makes 33 keys, one more than the 32 allowed. The long key and the long
    // value below exceed their limits by one in the same way.
    for (int i = 0; i < 32; ++i) many_keys += ",\"k" + std::to_string(i) + "\":\"v\"";
    many_keys += "}";
    const std::string long_key = R"({"Action":"Dial",")" + std::string(65, 'k') + R"(":"v"})";
    const std::string long_value = R"({"Action":"Dial","Dial":")" + std::string(4097, '1') + R"("})";
    const struct {
        std::string message;
        const char* error;
    } cases[] = {
        {many_keys, "(NewAction) failed to parse Action. an action has at most 32 keys, this one 33"},
        {long_key, "(NewAction) failed to parse Action. a key is at most 64 bytes long, one is 65"},
        {long_value,
         R"((NewAction) failed to parse Action. the value of key "Dial" is 4097 bytes long, at most 4096 are accepted)"},
    };
    for (const auto& c : cases) {
        auto r = SendAs("p1", alice_, c.message);
        // Unlike a handler's refusal, a parse failure is returned to the caller as well as queued,
        // with the same text in both places.
        EXPECT_EQ(r.err.text(), c.error);
        EXPECT_EQ(Errors(), Texts{c.error});
        EXPECT_TRUE(Drain(*queues_.client_action).empty()) << "no copy of a refused message";
        EXPECT_EQ(Commands(), Texts{});
    }

    // The limits themselves are accepted.
    std::string at_limit =
        R"({"Action":"Answer",")" + std::string(64, 'k') + R"(":")" + std::string(4096, 'v') + "\"";
    // Thirty keys here, with Action and the 64-byte key, make exactly 32, and the long value is
    // exactly 4096 bytes. Answer is an ignored name, so nothing but the parser could refuse this
    // message.
    for (int i = 0; i < 30; ++i) at_limit += ",\"k" + std::to_string(i) + "\":\"v\"";
    at_limit += "}";
    EXPECT_FALSE(SendAs("p1", alice_, at_limit).err);
    EXPECT_EQ(Errors(), Texts{});
}

TEST_F(ClientInputTest, PendingQuickDialsOfOneUserAreBounded) {
    // The exchange never answers: every Dial stays pending.
    // (Errors are read as they come, as a client would: a full error queue holds up the intake.)
    int sent = 0;
    Texts errors;
    // Numbers and request ids run from 1000 to 1049 without a repeat, so no request is refused as
    // old and the bound is the one reason left.
    for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(1000 + i);
        ASSERT_FALSE(SendAs("p1", alice_,
                            R"({"Action":"Dial","Dial":")" + n + R"(","Via":"Phone","ReqID":"q)" + n + "\"}")
                         .err);
        // Adds one for an accepted Dial and nothing for a refused one. Reading in each round also
        // keeps the counts separate.
        sent += static_cast<int>(Commands().size());
        for (auto& e : Errors()) errors.push_back(std::move(e));
    }
    EXPECT_EQ(sent, 8);
    EXPECT_EQ(model_.quick_dials.Entries().size(), 8u);
    // 50 requests less the 8 accepted leave 42 refusals, one for each Dial from 1008 on.
    ASSERT_EQ(errors.size(), 42u);
    EXPECT_EQ(errors.front(), "(actionDial) (CheckRoom) extension 201 has 8 pending QuickDials already");

    // Somebody else still dials.
    ASSERT_FALSE(SendAs("p2", bob_, R"({"Action":"Dial","Dial":"201","Via":"Phone","ReqID":"b1"})").err);
    // The count is kept per extension: 202 gets its Dial through while 201 is still at its limit.
    EXPECT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Errors(), Texts{});
}

TEST_F(ClientInputTest, PendingCallSwitchesOfOneUserAreBounded) {
    // Eight running calls of 201 with a pending switch each; a ninth call cannot get one.
    std::vector<std::string> ids{call_};
    // Eight more calls join the one from SetUp, which makes nine. The channel numbers 10 * i and
    // 10 * i + 1 give 20 and 21, then 30 and 31, so no channel name occurs twice.
    for (int i = 2; i <= 9; ++i) {
        ASSERT_FALSE(model_.calls.CreateNewCall(Leg("201", "SIP/201-" + std::to_string(10 * i)),
                                                Leg("203", "SIP/203-" + std::to_string(10 * i + 1))));
        // A new call is appended at the end of the list, so ids[i] and model_.calls[i] refer to
        // the same call, which the check of Trying below relies on.
        ids.push_back(model_.calls[model_.calls.size() - 1].ID);
    }
    // Every switch targets a different call, so the ninth is refused for the user's total and not
    // because its call already has one pending.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_FALSE(SendAs("p1", alice_,
                            WithCall(R"({"Action":"CallSwitch","Call":"{call}","Via":"MobileIax"})", ids[i]))
                         .err);
        // Indexes 0 to 7 are the eight accepted switches; index 8 is the ninth call.
        if (i < 8) {
            EXPECT_EQ(Errors(), Texts{}) << i;
            EXPECT_EQ(Commands().size(), 1u) << i;
        } else {
            EXPECT_EQ(
                Errors(),
                Texts{"(actionCallSwitch) (CheckRoom) extension 201 has 8 pending CallSwitchs already"});
            EXPECT_EQ(Commands(), Texts{});
            // 201 is the calling party of every one of these calls, so its Trying field is where a
            // started switch would show.
            EXPECT_EQ(model_.calls[i].CallingParty->Trying, "") << "the refused switch changes nothing";
        }
    }
    // The refused switch has left no entry behind, and the eight earlier ones are still pending.
    EXPECT_EQ(model_.call_switches.Entries().size(), 8u);
}

}  // namespace
}  // namespace quodex::clients::testing
