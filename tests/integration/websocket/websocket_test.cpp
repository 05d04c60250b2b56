// The WebSocket endpoint of the real quodex program, fed by the exchange simulator: logins, the
// call list and its updates, debug consoles, client actions and softphone provisioning.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "simulator.hpp"
#include "support/http_client.hpp"
#include "support/quodex_instance.hpp"
#include "support/ws_client.hpp"
#include "wire.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

// kNonce goes into the configuration only. The nonce the app is expected to receive is computed
// from kSalt.
constexpr char kNonce[] = "0123456789abcdef0123456789ABCDEF";
constexpr char kSalt[] = "salt-of-twenty-chars";

// Works out the nonce independently of the server. MD5 yields 16 bytes, so the result has 32
// lower-case digits.
std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string hex;
    // Runs to `len` and not to the size of the buffer, which has room for longer digests and is
    // filled only that far.
    for (unsigned i = 0; i < len; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

// Writes the event as plain lines and leaves the wire format to ToWire. Caller number and name are
// always those of 201, even for a channel of SIP/202. `extra` must consist of whole "Name: value"
// lines.
std::string NewChannelEvent(const std::string& channel, const std::string& uniqueid, const std::string& extra = "") {
    return amisim::ToWire("Event: Newchannel\nChannel: " + channel +
                          "\nChannelState: 4\nChannelStateDesc: Ring\nCallerIDNum: 201\nCallerIDName: Alice\n"
                          "Exten: s\nContext: from-internal\nUniqueid: " +
                          uniqueid + "\n" + extra);
}

// Replaces the text of the websocket section and leaves the other options at their defaults.
QuodexOptions WebSocketSection(std::string section) {
    QuodexOptions o;
    o.websocket = std::move(section);
    return o;
}

TEST(WebsocketEndpoint, UpgradeNeedsAnOriginAndALogin) {
    QuodexInstance server;
    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
        int status;
    };
    // Both are turned down during the HTTP exchange, so the client sees a status. A missing login,
    // further down, is dealt with only after the upgrade.
    const Case refused[] = {
        {"no Origin", {}, 403},
        {"Origin that is no URL", {{"Origin", "no url at all"}}, 403},
    };
    for (const auto& c : refused) {
        WsClient client;
        // Starts at 0 so that a connection failing without any HTTP answer is not mistaken for a
        // 403.
        int status = 0;
        EXPECT_NE(client.Connect(server.port, "/socket", c.headers, &status), "") << c.what;
        EXPECT_EQ(status, c.status) << c.what;
    }

    // Without a portal login the upgrade succeeds but the connection is closed with nothing sent.
    for (const char* route : {"/socket", "/socketdebug"}) {
        WsClient client;
        ASSERT_EQ(client.Connect(server.port, route, {{"Origin", "http://pbx.example"}}), "") << route;
        // An empty read alone could also be a timeout; closed() on the next line tells the two
        // apart.
        EXPECT_EQ(client.Read(3s), std::nullopt) << route;
        EXPECT_TRUE(client.closed()) << route;
    }
    EXPECT_TRUE(server.process().WaitForStderr("Error no userData : (GetUserData)"));
}

TEST(WebsocketEndpoint, BrowserGetsTheCallListAtConnectAndAfterEachChange) {
    QuodexInstance server;
    // Connect has already read the list sent at connect, or the silence expected next would not
    // hold. A bare WsClient still has that list in front of it.
    auto browser = server.Connect("201", "pw1");
    EXPECT_TRUE(server.process().WaitForStderr("Websocket:  http://pbx.example connected."));

    // Nothing changed: no summary.
    EXPECT_EQ(browser->Read(700ms), std::nullopt);

    server.sim().Send(NewChannelEvent("SIP/201-00000001", "1500000000.1"));
    auto summary = browser->Read(3s);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->rfind(R"({"MessageType":"ChannelsSummary","Calls":)", 0), 0u) << *summary;
    // Once sent, the same state is not sent again, and a browser never gets the detailed list.
    EXPECT_EQ(browser->Read(1500ms), std::nullopt);

    browser->Close();
    EXPECT_TRUE(server.process().WaitForStderr("Websocket:  http://pbx.example  connection got disconnected!"));
}

TEST(WebsocketEndpoint, WithoutSummaryUpdatesOnlyTheListAtConnectArrives) {
    QuodexInstance server(WebSocketSection("Debug = 0\nEnableSummaryUpdates = false\n"));
    auto browser = server.Connect("201", "pw1");
    server.sim().Send(NewChannelEvent("SIP/201-00000001", "1500000000.1"));
    // The new channel is a change that would have brought a summary within this time in the test
    // above.
    EXPECT_EQ(browser->Read(1500ms), std::nullopt);
    EXPECT_EQ(server.process().Stderr().find("Websocket: "), std::string::npos) << "Debug 0 logs no connections";
}

TEST(WebsocketEndpoint, MobileAppIsProvisionedAndGetsTheListEachSecond) {
    // The salt configured here is the one the test puts into its own hash below.
    QuodexInstance server(
        WebSocketSection("Debug = 1\nMobileNonce = " + std::string(kNonce) + "\nMobileNonceSalt = " + kSalt + "\n"));
    auto app = server.Connect("201", "pw1");
    // A second user who never asks for a phone account, used to show that the periodic list goes
    // to the app alone.
    auto browser = server.Connect("202", "pw2");

    ASSERT_TRUE(app->Send(R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone201","Password":"pa55"})"));
    // (A detailed list may come first: the app counts as mobile from its request on.)
    auto ready = app->ReadUntil("FeedBacK");
    ASSERT_TRUE(ready);
    // The nonce is the MD5 of salt, extension, password and user name joined without separators,
    // here "salt-of-twenty-chars" + "201" + "pa55" + "KivoMobilePhone201".
    EXPECT_EQ(*ready, R"({"FeedBacK":"SetIAXUserName","Message":"Ready","Nonce":")" +
                          Md5Hex(std::string(kSalt) + "201" + "pa55" + "KivoMobilePhone201") + R"("})");
    auto list = app->ReadUntil("ChannelsSummary");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->rfind(R"({"MessageType":"ChannelsSummary","Calls":)", 0), 0u) << *list;

    // The peer request, then the channel driver's reload after the exchange accepted it.
    ASSERT_TRUE(server.WaitForAction("UpdateConfig"));
    auto update = server.ActionsNamed("UpdateConfig").at(0);
    EXPECT_EQ(update.Get("Reload"), "chan_iax2.so");
    EXPECT_EQ(update.Get("SrcFilename"), "iax_kivo_mobile.conf");
    EXPECT_EQ(update.Get("ActionID"), "Adding-KivoMobileIaxClient-KivoMobilePhone201");
    // The request is a numbered list of operations: number 0 creates the category, the later ones
    // fill in its settings. The password is at 1, the caller ID made of the user's name and
    // extension at 9.
    EXPECT_EQ(update.Get("Action-000000"), "NewCat");
    EXPECT_EQ(update.Get("Value-000001"), "pa55");
    EXPECT_EQ(update.Get("Value-000009"), "Alice<201>");
    EXPECT_EQ(update.Get("Var-000010"), "requirecalltoken");
    // Number 11 is absent and reads as empty, so the list ends at 10.
    EXPECT_EQ(update.Get("Action-000011"), "");
    ASSERT_TRUE(server.WaitForAction("Reload"));
    EXPECT_EQ(server.ActionsNamed("Reload").at(0).Get("Module"), "chan_iax2.so");
    // The second feedback to the same request. The first only hands out the nonce; this one says
    // that the account can be used.
    auto iax_ready = app->ReadUntil("FeedBacK");
    ASSERT_TRUE(iax_ready);
    EXPECT_EQ(*iax_ready, R"({"FeedBacK":"SetIAXUserName","Message":"IaxReady"})");

    // Now a mobile client: the list arrives every second although nothing changes.
    int lists = 0;
    // At one list a second, 2.5 s hold at least two, wherever in the second the window begins.
    auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until)
        if (auto m = app->Read(500ms); m && m->find("ChannelsSummary") != std::string::npos) ++lists;
    // A lower bound only, because a third list may just fit into the window.
    EXPECT_GE(lists, 2);
    EXPECT_EQ(browser->Read(300ms), std::nullopt) << "the browser gets no detailed list";

    // The app goes away: its peer is deleted again.
    app->Close();
    // The first UpdateConfig created the peer, so the removal is the second, at index 1.
    ASSERT_TRUE(server.WaitForAction("UpdateConfig", 2));
    auto removal = server.ActionsNamed("UpdateConfig").at(1);
    EXPECT_EQ(removal.Get("Action-000000"), "DelCat");
    EXPECT_EQ(removal.Get("Cat-000000"), "KivoMobilePhone201");
    EXPECT_EQ(removal.Get("ActionID"), "Deleting-KivoMobileIAXClient-KivoMobilePhone201");
}

TEST(WebsocketEndpoint, BrowserPhoneIsProvisionedAndRemovedOnDisconnect) {
    QuodexInstance server;
    auto browser = server.Connect("202", "pw2");
    ASSERT_TRUE(browser->Send(R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone202","Password":"x"})"));
    // Read and not ReadUntil: the first feedback has to be the very next message this browser
    // receives.
    EXPECT_EQ(browser->Read(), std::optional<std::string>(R"({"FeedBacK":"SetWebPhoneUserName","Message":"Ready"})"));
    auto ready = browser->ReadUntil("FeedBacK");
    EXPECT_EQ(ready, std::optional<std::string>(R"({"FeedBacK":"SetWebPhoneUserName","Message":"WebPhoneReady"})"));
    // Browser phones belong to the SIP driver, the mobile app's to IAX2. No wait is made here,
    // which relies on WebPhoneReady being sent after the reload request.
    EXPECT_EQ(server.ActionsNamed("Reload").at(0).Get("Module"), "chan_sip.so");

    // Destroying the client ends its connection, and that alone must trigger the removal.
    browser.reset();
    ASSERT_TRUE(server.WaitForAction("UpdateConfig", 2));
    auto removal = server.ActionsNamed("UpdateConfig").at(1);
    EXPECT_EQ(removal.Get("SrcFilename"), "sip_kivo_webphone.conf");
    EXPECT_EQ(removal.Get("Action-000000"), "DelCat");
    EXPECT_EQ(removal.Get("Cat-000000"), "KivoWebPhone202");
}

TEST(WebsocketEndpoint, DebugConsoleSeesAmiActionsAndErrors) {
    QuodexInstance server;
    auto console = server.Connect("201", "pw1", "/socketdebug");
    EXPECT_TRUE(server.process().WaitForStderr("XXXXXXXXXXXXXXXXXXXXXXXX  /socketdebug"));
    // The actions come from another user than the console's, so what the console shows is not its
    // own traffic.
    auto browser = server.Connect("202", "pw2");

    // Every client action, its secret masked.
    ASSERT_TRUE(browser->Send(R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone202","Password":"secret-pw"})"));
    auto copy = console->ReadUntil(R"("Action":{"Action":"SetIAXUserName")");
    ASSERT_TRUE(copy);
    // The members come back in the order Action, Password, Username although they were sent with
    // Username second: the copy is written anew from the parsed request. The string compared must
    // follow that order.
    EXPECT_NE(copy->find(R"("Action":{"Action":"SetIAXUserName","Password":"********","Username":"KivoMobilePhone202"})"),
              std::string::npos)
        << *copy;
    // The copy also says which user sent the action.
    EXPECT_NE(copy->find(R"("Userdata":{"Extension":"202")"), std::string::npos) << *copy;
    // Searches the whole message, so the password may not slip through in some other member
    // either.
    EXPECT_EQ(copy->find("secret-pw"), std::string::npos);

    // A message with a number as a value is refused before anything happens.
    ASSERT_TRUE(browser->Send(R"({"Action":"Dial","ReqID":5})"));
    // ReqID is the number 5 without quotes, and that one value makes the whole message fail to
    // parse, although Dial is a known action.
    auto refused = console->ReadUntil("KivoError");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("(NewAction) failed to parse Action."), std::string::npos) << *refused;

    // A request the call model refuses is reported to the consoles.
    ASSERT_TRUE(browser->Send(R"({"Action":"Hold","Call":"1"})"));
    // No call "1" exists, so Hold is understood but refused, unlike the message above, which never
    // got past parsing.
    auto not_yet = console->ReadUntil("actionHold");
    ASSERT_TRUE(not_yet);
    EXPECT_NE(not_yet->find("KivoError"), std::string::npos) << *not_yet;
    EXPECT_TRUE(server.process().WaitForStderr("ActiveCalls: (ProcessAction) (actionHold)"));

    // Raw AMI messages (Debug of section AMI is on); the exchange's answers to the provisioning
    // above may come first.
    server.sim().Send(NewChannelEvent("SIP/202-00000002", "1500000000.2"));
    // The channel name turns up in call lists too, so messages are read until one has the raw AMI
    // prefix. If none comes, ReadUntil returns nothing, the loop ends and the flag stays false.
    bool forwarded = false;
    while (auto m = console->ReadUntil(R"("Channel":"SIP/202-00000002")")) {
        forwarded = m->rfind(R"({"MessageType":"AMI","AMI":{)", 0) == 0;
        if (forwarded) break;
    }
    EXPECT_TRUE(forwarded);

    // Ignored names do nothing at all.
    for (const char* ignored : {R"({"Action":"Answer"})", R"({"Action":"Set Extension"})", R"({"Action":"dial"})"})
        ASSERT_TRUE(browser->Send(ignored));
    // This request marks the end. It is sent after the ignored ones on the same connection, so
    // anything they caused must reach the console before it.
    ASSERT_TRUE(browser->Send(R"({"Action":"Hold","Call":"marker"})"));
    while (auto m = console->Read(3s)) {
        // Fails on an error that belongs neither to the marker nor to a Hold request. Other
        // messages, such as copies of the ignored actions, are allowed.
        EXPECT_EQ(m->find(R"("MessageType":"KivoError")") != std::string::npos && m->find("marker") == std::string::npos &&
                      m->find("actionHold") == std::string::npos,
                  false)
            << *m;
        // Stops at the first message naming the marker; without one, the loop ends after 3 s of
        // silence.
        if (m->find("marker") != std::string::npos) break;
    }
}

TEST(WebsocketEndpoint, UserRemovedFromTheUsersFileIsClosedAtItsNextMessage) {
    QuodexInstance server;
    auto browser = server.Connect("202", "pw2");
    // Gives the user an account on the exchange, so that there is something to clean up when the
    // connection is closed.
    ASSERT_TRUE(browser->Send(R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone202","Password":"x"})"));
    ASSERT_TRUE(browser->ReadUntil("WebPhoneReady"));
    {
        // The block closes the file, and so writes it out, before /reload makes the server read
        // it.
        std::ofstream f(server.users, std::ios::trunc);
        // Only 201 is left. User 202, who is still connected, is no longer in the file.
        f << "[201]\nExtension = 201\nContext = from-internal\nPassword = pw1\n";
    }
    ASSERT_EQ(HttpGet(server.port, "/reload").status, 200);
    // "Answer" is an action name the server otherwise ignores, so the user check must come before
    // the action is looked at.
    ASSERT_TRUE(browser->Send(R"({"Action":"Answer"})"));
    // The reason is sent first and the connection closed afterwards, so the client can still read
    // it.
    auto m = browser->Read();
    EXPECT_EQ(m, std::optional<std::string>(R"({"MessageType":"KivoError","Message":"(GetUserData) envalid extension"})"));
    EXPECT_TRUE(browser->WaitForClose());
    EXPECT_TRUE(server.process().WaitForStderr(
        R"(Error:  (Websocket:readWebsocketActions) Not logged-in. {"MessageType":"KivoError")"));
    // Its browser-phone account does not outlive the connection.
    ASSERT_TRUE(server.WaitForAction("UpdateConfig", 2));
    EXPECT_EQ(server.ActionsNamed("UpdateConfig").at(1).Get("Cat-000000"), "KivoWebPhone202");
}

TEST(WebsocketEndpoint, ClientThatStopsReadingIsClosedWhileOthersKeepReceiving) {
    QuodexInstance server;
    WsClient stalled;
    // Set before connecting, because the receive buffer limits the window the client offers. A
    // small one makes the server's data back up early.
    stalled.SetReceiveBuffer(4096);
    std::string cookie = PortalLogin(server.port, "201", "pw1");
    // A debug console is used because raw AMI messages go there, which allows far more traffic
    // than call lists.
    ASSERT_EQ(stalled.Connect(server.port, "/socketdebug", {{"Origin", "http://pbx.example"}, {"Cookie", cookie}}), "");
    auto reader = server.Connect("202", "pw2", "/socketdebug");

    // Large raw AMI messages reach both consoles; the stalled one never reads.
    const std::string filler(32 * 1024, 'x');
    std::string burst;
    // Forty events of 32 KiB make 1.25 MiB a burst, and twenty rounds of it 25 MiB.
    for (int i = 0; i < 40; ++i)
        burst += amisim::ToWire("Event: UserEvent\nUserEvent: Filler\nData: " + filler + "\nSeq: " + std::to_string(i) + "\n");
    std::size_t received = 0;
    for (int round = 0; round < 20; ++round) {
        server.sim().Send(burst);
        // Keep up with the server so that this console never falls behind.
        while (auto m = reader->Read(150ms)) received += m->size();
    }
    // Well below the 25 MiB sent, so the test does not hang on an exact amount, yet enough to show
    // that the reader kept receiving beside the stalled console.
    EXPECT_GT(received, 8u * 1024 * 1024);
    EXPECT_FALSE(reader->closed());

    // A small event after the flood, to see that the reader's connection still works and was not
    // merely left open.
    server.sim().Send(NewChannelEvent("SIP/202-00000009", "1500000000.9"));
    auto marker = reader->ReadUntil("SIP/202-00000009");
    EXPECT_TRUE(marker) << "the reading console still gets every kind";
    // The close may take a while to be noticed, hence the long limit.
    EXPECT_TRUE(stalled.WaitForClose(20s)) << "the stalled console was dropped";
}

// A page elsewhere must not use the user's cookie to watch or place calls.
TEST(WebsocketEndpoint, OnlyTheServersOwnPagesAndListedOriginsMayConnect) {
    QuodexInstance server;
    std::string cookie = PortalLogin(server.port, "201", "pw1");
    ASSERT_FALSE(cookie.empty());
    // The server's own origin includes its port, which changes with each run.
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port);
    struct Case {
        std::string origin;
        int status;  // 0: upgraded
    };
    const Case cases[] = {
        {"https://evil.example", 403},
        {"http://127.0.0.1:" + std::to_string(server.port + 1), 403},
        {"http://127.0.0.1", 403},
        {"/", 403},
        {own, 0},
        {"HTTP://PBX.EXAMPLE/", 0},  // listed in AllowedOrigins
        {"http://pbx.example", 0},
    };
    for (const auto& c : cases) {
        WsClient client;
        int status = 0;
        std::string err = client.Connect(server.port, "/socket", {{"Origin", c.origin}, {"Cookie", cookie}}, &status);
        if (c.status == 0) {
            EXPECT_EQ(err, "") << c.origin;
            // A finished upgrade is not enough, since a connection without a login is upgraded as
            // well and then closed. Receiving the list shows that this one was accepted.
            auto first = client.Read();
            EXPECT_TRUE(first && first->find("ChannelsSummary") != std::string::npos) << c.origin;
        } else {
            EXPECT_NE(err, "") << c.origin;
            // Checked beside the error text, so that a failure for another reason does not pass as
            // a refusal.
            EXPECT_EQ(status, c.status) << c.origin;
        }
    }
    EXPECT_TRUE(server.process().WaitForStderr(R"(Websocket: refused a connection from 127.0.0.1 with Origin "https://evil.example")"));
}

// Consoles see every user's actions and the exchange's raw traffic: the administrator's only.
TEST(WebsocketEndpoint, DebugConsolesAreTheAdministratorsAndMaskTokens) {
    QuodexOptions options;
    options.websocket_access = "AllowedOrigins = http://pbx.example\n";  // no addresses for consoles
    // With this set, the portal login of an ordinary user no longer opens a console, and
    // /adminlogin accepts the password.
    options.quodex = "AdminPassword = adminpw\n";
    QuodexInstance server(options);

    std::string user_cookie = PortalLogin(server.port, "201", "pw1");
    WsClient refused;
    // The upgrade itself succeeds; the refusal follows as a close with nothing sent, as it does
    // without a login.
    ASSERT_EQ(refused.Connect(server.port, "/socketdebug", {{"Origin", "http://pbx.example"}, {"Cookie", user_cookie}}), "");
    EXPECT_EQ(refused.Read(2s), std::nullopt);
    EXPECT_TRUE(refused.closed());
    EXPECT_TRUE(server.process().WaitForStderr("Websocket: refused a debug console to 127.0.0.1: not the administrator"));

    // The administrator logs in on a route of his own, and the cookie it sets is what the console
    // needs.
    auto admin = HttpGet(server.port, "/adminlogin", {{"Content-Type", "application/x-www-form-urlencoded"}}, "POST",
                         "username=admin&password=adminpw");
    ASSERT_EQ(admin.status, 200);
    // Cuts off the cookie's attributes, as a client sends back only name=value.
    std::string admin_cookie = admin.headers["set-cookie"].substr(0, admin.headers["set-cookie"].find(';'));
    WsClient console;
    ASSERT_EQ(console.Connect(server.port, "/socketdebug", {{"Origin", "http://pbx.example"}, {"Cookie", admin_cookie}}), "");
    auto first = console.Read();
    ASSERT_TRUE(first && first->find("ChannelsSummary") != std::string::npos);

    // The app's device token is a secret like a password.
    auto app = server.Connect("202", "pw2");
    ASSERT_TRUE(app->Send(R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone202","Password":"pa55",)"
                          R"("AppleDeviceToken":"a1b2c3d4e5f6"})"));
    auto copy = console.ReadUntil(R"("Action":{"Action":"SetIAXUserName")");
    ASSERT_TRUE(copy);
    // The whole copy is searched for the token; the next check then makes sure that the member is
    // still there, masked like a password, and was not just left out.
    EXPECT_EQ(copy->find("a1b2c3d4e5f6"), std::string::npos) << *copy;
    EXPECT_NE(copy->find(R"("AppleDeviceToken":"********")"), std::string::npos) << *copy;
}

}  // namespace
}  // namespace quodex::testing
