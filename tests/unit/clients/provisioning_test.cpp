// Softphone provisioning through the registry: the UpdateConfig requests, the feedback written to
// the client, the reload and ready handshake that follows the exchange's answers.
#include <gtest/gtest.h>

#include "activecalls/actions/provisioning_actions.hpp"
#include "clients_fixture.hpp"

namespace quodex::clients {
namespace {

using testing::ClientsTest;
using Texts = std::vector<std::string>;

// First part of the digest input in most tests here; the extension, the password and the account
// name follow it.
const std::string kSalt = "abcdefghij0123456789";
// The value sipNonce falls back to when it can't build a digest. It has 32 characters, the length
// of an md5 in hex.
const std::string kConstant = "fedcba9876543210FEDCBA9876543210";

// Header lines of an action, so a long request reads like the wire.
std::string Wire(std::initializer_list<std::pair<std::string, std::string>> headers) {
    // The list keeps the order in which the headers are written, which matters because requests
    // are compared as whole texts. The extra line break at the end closes the request.
    std::string out;
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

// The six-digit suffix groups the lines of one step: step 000000 creates the category and steps
// 000001 to 000010 each append one variable to it. The secret is the password of the request, and
// the context comes from the user data. The caller id is the user's name followed by the extension
// in angle brackets, so "User 201" and "201" give "User 201<201>".
const std::string kIaxCreate = Wire({
    {"Action", "UpdateConfig"},
    {"Reload", "chan_iax2.so"},
    {"SrcFilename", "iax_kivo_mobile.conf"},
    {"DstFilename", "iax_kivo_mobile.conf"},
    {"ActionID", "Adding-KivoMobileIaxClient-KivoMobilePhone201"},
    {"Action-000000", "NewCat"},
    {"Cat-000000", "KivoMobilePhone201"},
    {"Action-000001", "Append"},
    {"Cat-000001", "KivoMobilePhone201"},
    {"Var-000001", "secret"},
    {"Value-000001", "pw"},
    {"Action-000002", "Append"},
    {"Cat-000002", "KivoMobilePhone201"},
    {"Var-000002", "dial"},
    {"Value-000002", "IAX2/201"},
    {"Action-000003", "Append"},
    {"Cat-000003", "KivoMobilePhone201"},
    {"Var-000003", "transfer"},
    {"Value-000003", "yes"},
    {"Action-000004", "Append"},
    {"Cat-000004", "KivoMobilePhone201"},
    {"Var-000004", "context"},
    {"Value-000004", "from-internal"},
    {"Action-000005", "Append"},
    {"Cat-000005", "KivoMobilePhone201"},
    {"Var-000005", "host"},
    {"Value-000005", "dynamic"},
    {"Action-000006", "Append"},
    {"Cat-000006", "KivoMobilePhone201"},
    {"Var-000006", "type"},
    {"Value-000006", "friend"},
    {"Action-000007", "Append"},
    {"Cat-000007", "KivoMobilePhone201"},
    {"Var-000007", "port"},
    {"Value-000007", "4569"},
    {"Action-000008", "Append"},
    {"Cat-000008", "KivoMobilePhone201"},
    {"Var-000008", "qualify"},
    {"Value-000008", "yes"},
    {"Action-000009", "Append"},
    {"Cat-000009", "KivoMobilePhone201"},
    {"Var-000009", "callerid"},
    {"Value-000009", "User 201<201>"},
    {"Action-000010", "Append"},
    {"Cat-000010", "KivoMobilePhone201"},
    {"Var-000010", "requirecalltoken"},
    {"Value-000010", "no"},
});

// Built like the IAX request but with eleven variables. It repeats the account name as username
// and has nat, canreinvite, progressinband and jitterbuffer where the IAX peer has dial, transfer,
// port and requirecalltoken. A variable added in the middle shifts the numbers of all the steps
// after it.
const std::string kSipCreate = Wire({
    {"Action", "UpdateConfig"},
    {"Reload", "chan_sip.so"},
    {"SrcFilename", "sip_kivo_webphone.conf"},
    {"DstFilename", "sip_kivo_webphone.conf"},
    {"ActionID", "Adding-KivoWebPhoneClient-KivoWebPhone201"},
    {"Action-000000", "NewCat"},
    {"Cat-000000", "KivoWebPhone201"},
    {"Action-000001", "Append"},
    {"Cat-000001", "KivoWebPhone201"},
    {"Var-000001", "secret"},
    {"Value-000001", "sip-pw"},
    {"Action-000002", "Append"},
    {"Cat-000002", "KivoWebPhone201"},
    {"Var-000002", "username"},
    {"Value-000002", "KivoWebPhone201"},
    {"Action-000003", "Append"},
    {"Cat-000003", "KivoWebPhone201"},
    {"Var-000003", "progressinband"},
    {"Value-000003", "yes"},
    {"Action-000004", "Append"},
    {"Cat-000004", "KivoWebPhone201"},
    {"Var-000004", "context"},
    {"Value-000004", "from-internal"},
    {"Action-000005", "Append"},
    {"Cat-000005", "KivoWebPhone201"},
    {"Var-000005", "host"},
    {"Value-000005", "dynamic"},
    {"Action-000006", "Append"},
    {"Cat-000006", "KivoWebPhone201"},
    {"Var-000006", "type"},
    {"Value-000006", "friend"},
    {"Action-000007", "Append"},
    {"Cat-000007", "KivoWebPhone201"},
    {"Var-000007", "nat"},
    {"Value-000007", "no"},
    {"Action-000008", "Append"},
    {"Cat-000008", "KivoWebPhone201"},
    {"Var-000008", "qualify"},
    {"Value-000008", "yes"},
    {"Action-000009", "Append"},
    {"Cat-000009", "KivoWebPhone201"},
    {"Var-000009", "callerid"},
    {"Value-000009", "User 201<201>"},
    {"Action-000010", "Append"},
    {"Cat-000010", "KivoWebPhone201"},
    {"Var-000010", "canreinvite"},
    {"Value-000010", "no"},
    {"Action-000011", "Append"},
    {"Cat-000011", "KivoWebPhone201"},
    {"Var-000011", "jitterbuffer"},
    {"Value-000011", "yes"},
});

class ProvisioningTest : public ClientsTest {
  protected:
    // The base constructor has already read a configuration with an empty WebSocket section; this
    // second read puts the nonce keys in. A test that calls ReadSettings again replaces them.
    ProvisioningTest() {
        ReadSettings(false, "MobileNonce = " + kConstant + "\nMobileNonceSalt = " + kSalt + "\n");
    }
};

TEST_F(ProvisioningTest, MobileAppAccountIsRequestedThenReported) {
    auto conn = Connect("p1");
    // Puts a call into the model so that the list sent to the client has something in it.
    ASSERT_FALSE(model_.calls.CreateNewCall(std::make_shared<model::KivoSegment>(),
                                            std::make_shared<model::KivoSegment>()));
    ASSERT_FALSE(clients_.actionSetIAXUserName(Request(
        "p1", {{"Action", "SetIAXUserName"}, {"Username", "KivoMobilePhone201"}, {"Password", "pw"}})));

    // The request is already queued when the call returns, before the exchange has answered;
    // "Ready" below therefore means that the peer was requested, and "IaxReady" comes later.
    EXPECT_EQ(Commands(), Texts{kIaxCreate});
    // md5("abcdefghij0123456789" "201" "pw" "KivoMobilePhone201"), computed outside this code.
    const std::string ready =
        R"({"FeedBacK":"SetIAXUserName","Message":"Ready","Nonce":"aad33bf7f5bc2d9b41816653e0fec86a"})";
    // Order matters: the feedback is the first frame and the call list the second.
    EXPECT_EQ(conn->Take(), (Texts{ready, Summary()}));
    // Summary() reads the same model as the registry does, so the comparison above would also hold
    // for an empty list; this line makes sure the list has a call.
    EXPECT_NE(Summary().find("\"Calls\":[{"), std::string::npos) << "the running call is in the list";
    // Debug consoles are shared: the nonce that proves this server to the app is masked there.
    EXPECT_EQ(std::exchange(sink_.debug, {}),
              Texts{R"({"FeedBacK":"SetIAXUserName","Message":"Ready","Nonce":"********"})"});
    EXPECT_TRUE(clients_.IsMobile("p1"));

    // The exchange accepted the peer: reload, then report ready on the reload's answer.
    ASSERT_FALSE(clients_.actionReloadIax("KivoMobilePhone201"));
    // The account name is carried in the ActionID. The same name is what IaxReadyFeedBack takes to
    // find the client again.
    EXPECT_EQ(Commands(), Texts{Wire({{"Action", "Reload"},
                                      {"Module", "chan_iax2.so"},
                                      {"ActionID", "Reload-Iax-KivoMobilePhone201"}})});
    // Asking for the reload tells the client nothing yet; it hears about it only through the ready
    // feedback.
    EXPECT_TRUE(conn->frames.empty());
    ASSERT_FALSE(clients_.IaxReadyFeedBack("KivoMobilePhone201"));
    // A single frame this time, without a nonce and without the call list.
    EXPECT_EQ(conn->Take(), Texts{Feedback("SetIAXUserName", "IaxReady")});
    EXPECT_EQ(sink_.debug, Texts{Feedback("SetIAXUserName", "IaxReady")});
}

TEST_F(ProvisioningTest, BrowserPhoneAccountIsRequestedThenReported) {
    auto conn = Connect("p2");
    ASSERT_FALSE(clients_.actionSetWebPhoneUserName(Request(
        "p2", {{"Action", "SetWebPhoneUserName"}, {"Username", "KivoWebPhone201"}, {"Password", "sip-pw"}})));

    EXPECT_EQ(Commands(), Texts{kSipCreate});
    // The browser phone gets no nonce, so the copy for the debug consoles needs no masking and is
    // the same text.
    EXPECT_EQ(conn->Take(), (Texts{Feedback("SetWebPhoneUserName", "Ready"), Summary()}));
    EXPECT_EQ(std::exchange(sink_.debug, {}), Texts{Feedback("SetWebPhoneUserName", "Ready")});
    EXPECT_FALSE(clients_.IsMobile("p2")) << "a browser phone is no mobile app";

    // Second half of the handshake, the same as for the mobile app but with the SIP module and the
    // "Reload-Sip-" prefix.
    ASSERT_FALSE(clients_.actionReloadWebPhone("KivoWebPhone201"));
    EXPECT_EQ(Commands(), Texts{Wire({{"Action", "Reload"},
                                      {"Module", "chan_sip.so"},
                                      {"ActionID", "Reload-Sip-KivoWebPhone201"}})});
    ASSERT_FALSE(clients_.WebPhoneReadyFeedBack("KivoWebPhone201"));
    EXPECT_EQ(conn->Take(), Texts{Feedback("SetWebPhoneUserName", "WebPhoneReady")});
    EXPECT_EQ(sink_.debug, Texts{Feedback("SetWebPhoneUserName", "WebPhoneReady")});
    // The two accounts are looked up by their own names only.
    EXPECT_EQ(clients_.IaxReadyFeedBack("KivoWebPhone201").text(), "No Find(KivoWebPhone201) client was found");
}

// The Asterisk 6 flavour sends a Command with the CLI text in place of a Reload with a module
// name; the ActionID stays the same, so whatever matches answers by ActionID need not know the
// flavour.
TEST_F(ProvisioningTest, ReloadTakesTheCliCommandOnAsterisk6) {
    const struct {
        bool asterisk6;
        bool iax;
        std::string want;
    } cases[] = {
        {false, true, Wire({{"Action", "Reload"}, {"Module", "chan_iax2.so"}, {"ActionID", "Reload-Iax-U"}})},
        {false, false, Wire({{"Action", "Reload"}, {"Module", "chan_sip.so"}, {"ActionID", "Reload-Sip-U"}})},
        {true, true, Wire({{"Action", "Command"}, {"Command", "iax2 reload"}, {"ActionID", "Reload-Iax-U"}})},
        {true, false, Wire({{"Action", "Command"}, {"Command", "sip reload"}, {"ActionID", "Reload-Sip-U"}})},
    };
    for (const auto& c : cases) {
        // The registry is not rebuilt between the cases, so the flavour has to be looked up when
        // the reload is requested. No client is connected here either: a reload needs only a name,
        // and "U" goes into the ActionID as given.
        ReadSettings(c.asterisk6, "");
        ASSERT_FALSE(c.iax ? clients_.actionReloadIax("U") : clients_.actionReloadWebPhone("U"));
        EXPECT_EQ(Commands(), Texts{c.want}) << c.asterisk6 << c.iax;
    }
}

// Refusals come in two stages. A wrong prefix or the name of another extension is turned down
// without a frame and without storing the name. With the right name but no password, the name is
// stored and the client is told "Failed".
TEST_F(ProvisioningTest, RefusedRequestsSendNoActionAndOnlyTheFailedFeedback) {
    // "KivoWebPhone2010" starts with the permitted "KivoWebPhone201", so a prefix comparison would
    // let it through; the name has to match as a whole. The case without a Username gives the same
    // error as a bad one, with an empty name at the end.
    const struct {
        bool iax;
        Action keys;
        std::string error;
        Texts frames;
        bool stored;  // an own name is kept once the prefix is right, even when the peer is refused
    } cases[] = {
        {true,
         {{"Username", "201"}, {"Password", "pw"}},
         "(actionConfigCreate) Bad IaxUsername 201",
         {},
         false},
        {true, {{"Password", "pw"}}, "(actionConfigCreate) Bad IaxUsername ", {}, false},
        {true,
         {{"Username", "KivoWebPhone201"}, {"Password", "pw"}},
         "(actionConfigCreate) Bad IaxUsername KivoWebPhone201",
         {},
         false},
        {true,
         {{"Username", "KivoMobilePhone202"}, {"Password", "pw"}},
         R"((actionSetIAXUserName) the softphone name "KivoMobilePhone202" is not KivoMobilePhone201, the name of extension 201)",
         {},
         false},
        {false,
         {{"Username", "KivoWebPhone2010"}, {"Password", "pw"}},
         R"((actionSetWebPhoneUserName) the softphone name "KivoWebPhone2010" is not KivoWebPhone201, the name of extension 201)",
         {},
         false},
        {true,
         {{"Username", "KivoMobilePhone201"}, {"Password", ""}},
         "(actionConfigCreate) empty IaxUsername/IaxPassword KivoMobilePhone201/",
         {Feedback("SetIAXUserName", "Failed")},
         true},
        {false,
         {{"Username", "KivoMobilePhone201"}, {"Password", "pw"}},
         "(actionConfigCreate) Bad WebPhoneUsername KivoMobilePhone201",
         {},
         false},
        {false,
         {{"Username", "KivoWebPhone201"}},
         "(actionConfigCreate) empty WebPhoneUsername/WebPhonePassword KivoWebPhone201/",
         {Feedback("SetWebPhoneUserName", "Failed")},
         true},
    };
    for (const auto& c : cases) {
        // A fresh client for each case, so a name stored by the case before can't make `stored`
        // look true.
        auto conn = Connect("p1");
        const KivoAction a = Request("p1", c.keys);
        Error err = c.iax ? clients_.actionSetIAXUserName(a) : clients_.actionSetWebPhoneUserName(a);
        EXPECT_EQ(err.text(), c.error);
        EXPECT_EQ(conn->Take(), c.frames) << c.error;
        EXPECT_EQ(Commands(), Texts{}) << c.error;
        // Unlike "Ready", the "Failed" feedback goes to the client only and not to the debug
        // consoles.
        EXPECT_EQ(sink_.debug, Texts{}) << c.error;
        auto client = clients_.Get("p1");
        ASSERT_TRUE(client);
        const std::string& name = c.iax ? client->IaxUsername : client->WebPhoneUsername;
        // at() runs only for cases that store a name, so the case without a Username key does not
        // throw here.
        EXPECT_EQ(name, c.stored ? c.keys.at("Username") : "") << c.error;
        // Being mobile depends on the stored IAX name alone: it is true even after the peer was
        // refused for its empty password, and stays false for a browser phone name.
        EXPECT_EQ(clients_.IsMobile("p1"), c.iax && c.stored) << c.error;
    }
}

TEST_F(ProvisioningTest, RequestsOfAnUnknownConnectionAreRefused) {
    // p9 has not connected. The request is otherwise complete and brings a token, so the unknown
    // owner is the only reason left for refusing it.
    const KivoAction a =
        Request("p9", {{"Username", "KivoMobilePhone201"}, {"Password", "pw"}, {"AppleDeviceToken", "a1"}});
    // A braced list is evaluated from left to right, so all three calls have run before the first
    // text is compared.
    for (const Error& err : {clients_.actionSetIAXUserName(a), clients_.actionSetWebPhoneUserName(a),
                             clients_.SetWebPhone(a, "req")})
        EXPECT_EQ(err.text(), "(CurrentClients.New) No client was found");
    EXPECT_EQ(Commands(), Texts{});
    EXPECT_EQ(devices_.calls, Texts{}) << "tokens of an unknown connection stay in the device registry";
    EXPECT_EQ(clients_.size(), 0u);
}

TEST_F(ProvisioningTest, ReadyAnswersForNamesNoClientHolds) {
    auto conn = Connect("p1");
    // Gives p1 an IAX name but no browser phone name, which the lookup with an empty name further
    // down relies on.
    ASSERT_FALSE(clients_.actionSetIAXUserName(
        Request("p1", {{"Username", "KivoMobilePhone201"}, {"Password", "pw"}})));
    // Drops the frames and debug texts of the setup, so that anything found at the end comes from
    // the failed lookups.
    conn->Take();
    sink_.debug.clear();

    EXPECT_EQ(clients_.IaxReadyFeedBack("KivoMobilePhone9").text(),
              "No Find(KivoMobilePhone9) client was found");
    EXPECT_EQ(clients_.WebPhoneReadyFeedBack("KivoWebPhone9").text(),
              "No Find(KivoWebPhone9) client was found");
    // A client without a browser phone has an empty name; that must not make it the match.
    EXPECT_EQ(clients_.WebPhoneReadyFeedBack("").text(), "No Find() client was found");
    EXPECT_TRUE(conn->frames.empty());
    EXPECT_TRUE(sink_.debug.empty());

    // A positive check after the misses: the same lookup does find the client under its full name
    // and returns its stored account data.
    auto found = clients_.Find("KivoMobilePhone201");
    ASSERT_FALSE(found.err);
    EXPECT_EQ(found.value.owner, "p1");
    EXPECT_EQ(found.value.IaxPassword, "pw");
}

// The first case has a salt and the second has none. The second still yields a digest, and the
// same one SipNonceTest gets with a different constant, so the constant takes no part in the hash.
TEST_F(ProvisioningTest, NonceFollowsTheConfiguredKeys) {
    const struct {
        std::string ws;  // WebSocket section
        std::string password;
        std::string ext;
        std::string nonce;
    } cases[] = {
        // md5 values computed outside this code.
        {"MobileNonce = " + kConstant + "\nMobileNonceSalt = " + kSalt + "\n", "s3cret", "202",
         "4db2e07fe7db340446aa3097a1e58f47"},
        {"MobileNonce = " + kConstant + "\n", "pw", "201", "ea261c571f6eb6170e42427e10ea876f"},
    };
    for (const auto& c : cases) {
        ReadSettings(false, c.ws);  // keys are read at each use: a reload takes effect at once
        // The extension sets the account name as well, because a name that doesn't belong to the
        // user's extension is refused before any nonce is sent.
        auto conn = Connect("p1", User(c.ext));
        ASSERT_FALSE(clients_.actionSetIAXUserName(
            Request("p1", {{"Username", "KivoMobilePhone" + c.ext}, {"Password", c.password}}, User(c.ext))));
        auto frames = conn->Take();
        // Stops the test when nothing was sent, since frames[0] below would otherwise read past
        // the end.
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0], R"({"FeedBacK":"SetIAXUserName","Message":"Ready","Nonce":")" + c.nonce + "\"}")
            << c.ws << c.ext;
        Commands();
    }

    // The constant as configured: 32 "0" characters unless MobileNonce gives one. (A provisioned
    // app always has a name, a password and an extension, so it only shows where sipNonce is
    // called on its own.)
    const struct {
        std::string ws;
        std::string constant;
    } constants[] = {
        {"MobileNonce = " + kConstant + "\n", kConstant},
        {"", std::string(32, '0')},
        {"MobileNonce = short\n", std::string(32, '0')},
    };
    // A constant that is too short is treated like a missing one: "short" has 5 characters and
    // gives the 32 zeros, not a padded value.
    for (const auto& c : constants) {
        ReadSettings(false, c.ws);
        EXPECT_EQ(MobileNonceKeys(*settings_.websocket()).constant, c.constant) << c.ws;
    }
}

// Needs no fixture: the nonce depends only on the client's fields and the keys passed in.
TEST(SipNonceTest, ConstantWheneverSomethingIsMissing) {
    const NonceKeys keys{"C0nstantC0nstantC0nstantC0nstant", kSalt};
    KivoClient full;
    full.Userdata.Extension = "201";
    full.IaxUsername = "KivoMobilePhone201";
    full.IaxPassword = "pw";
    // The same digest as in the mobile app test above, because salt, extension, password and name
    // are the same; only the constant differs.
    EXPECT_EQ(sipNonce(full, keys), "aad33bf7f5bc2d9b41816653e0fec86a");

    // Blanks one field at a time through a pointer to member, so each one is shown to force the
    // constant by itself.
    for (auto field : {&KivoClient::IaxUsername, &KivoClient::IaxPassword}) {
        KivoClient c = full;
        c.*field = "";
        EXPECT_EQ(sipNonce(c, keys), keys.constant);
    }
    KivoClient no_ext = full;
    no_ext.Userdata.Extension = "";
    EXPECT_EQ(sipNonce(no_ext, keys), keys.constant);
    // A name that is just the prefix, with no extension behind it, counts as missing too, although
    // it isn't empty.
    KivoClient bare = full;
    bare.IaxUsername = "KivoMobilePhone";
    EXPECT_EQ(sipNonce(bare, keys), keys.constant);

    // Settings that were not read from any file give the defaults: the zero constant and an empty
    // salt.
    const NonceKeys unset = MobileNonceKeys(configs::WebsocketSettings{});
    EXPECT_EQ(unset.constant, std::string(32, '0'));
    EXPECT_EQ(unset.salt, "");
    // An empty salt is not one of the missing parts: the result is a digest and not the 32 zeros.
    EXPECT_EQ(sipNonce(full, unset), "ea261c571f6eb6170e42427e10ea876f");
}

TEST_F(ProvisioningTest, PeersAreDeletedByName) {
    // Not registered anywhere: the delete actions work from the names in the struct they are
    // given, without looking the client up.
    KivoClient c;
    c.IaxUsername = "KivoMobilePhone201";
    c.WebPhoneUsername = "KivoWebPhone201";
    ASSERT_FALSE(actions::actionConfigDelete(commands_, c));
    ASSERT_FALSE(actions::actionConfigWebPhoneDelete(commands_, c));
    // Both ActionIDs start with "Deleting-KivoMobileIAXClient-", even the one for the SIP peer, so
    // only the peer name at the end tells the two apart.
    EXPECT_EQ(Commands(), (Texts{Wire({{"Action", "UpdateConfig"},
                                       {"Reload", "chan_iax2.so"},
                                       {"SrcFilename", "iax_kivo_mobile.conf"},
                                       {"DstFilename", "iax_kivo_mobile.conf"},
                                       {"Action-000000", "DelCat"},
                                       {"Cat-000000", "KivoMobilePhone201"},
                                       {"ActionID", "Deleting-KivoMobileIAXClient-KivoMobilePhone201"}}),
                                 Wire({{"Action", "UpdateConfig"},
                                       {"Reload", "chan_sip.so"},
                                       {"SrcFilename", "sip_kivo_webphone.conf"},
                                       {"DstFilename", "sip_kivo_webphone.conf"},
                                       {"Action-000000", "DelCat"},
                                       {"Cat-000000", "KivoWebPhone201"},
                                       {"ActionID", "Deleting-KivoMobileIAXClient-KivoWebPhone201"}})}));

    // Without a name the request would carry an empty Cat header, so it is refused and nothing is
    // queued.
    EXPECT_EQ(actions::actionConfigDelete(commands_, KivoClient{}).text(),
              "actionConfigDelete: No IaxUsername");
    EXPECT_EQ(actions::actionConfigWebPhoneDelete(commands_, KivoClient{}).text(),
              "actionConfigWebPhoneDelete: No WebPhoneUsername");
    EXPECT_EQ(Commands(), Texts{});
}

// A line break ends a header in this protocol, so a value that kept its own breaks could start
// another header.
TEST_F(ProvisioningTest, ClientValuesCannotAddHeaders) {
    Connect("p1");
    // The password holds a line break followed by what would be a header of its own.
    ASSERT_FALSE(clients_.actionSetIAXUserName(
        Request("p1", {{"Username", "KivoMobilePhone201"}, {"Password", "pw\r\nAction: Originate"}})));
    auto texts = Commands();
    // One request and no more: the text after the break has not become an action.
    ASSERT_EQ(texts.size(), 1u);
    // The break is taken out and the rest is kept, so "pw" and "Action: Originate" run together on
    // the Value line.
    EXPECT_NE(texts[0].find("Value-000001: pwAction: Originate\r\n"), std::string::npos) << texts[0];
}

}  // namespace
}  // namespace quodex::clients
