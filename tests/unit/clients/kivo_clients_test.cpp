// The registry itself: connect and disconnect, push tokens, the browser-phone call on disconnect.
#include "activecalls/clients/kivo_clients.hpp"

#include <gtest/gtest.h>

#include "clients_fixture.hpp"

namespace quodex::clients {
namespace {

using testing::ClientsTest;
using Texts = std::vector<std::string>;

// The Redirect that parks `far` and hangs up `own`.
std::string Hold(const std::string& far, const std::string& own) {
    // `far` goes into Channel and `own` into ExtraChannel; with the two swapped, the browser leg
    // would be parked and the other party hung up.
    return "Action: Redirect\r\nChannel: " + far +
           "\r\nExten: hold\r\nPriority: 1\r\nContext: OnHold\r\nExtraChannel: " + own +
           "\r\nExtraExten: Hangup\r\nExtraPriority: 1\r\nExtraContext: Hangup\r\nActionID: "
           "Kivo-Hold\r\n\r\n";
}

// The ActionID prefix is the same for both kinds of peer, so browser phone deletions carry the IAX
// wording too.
std::string DeletePeer(const std::string& module, const std::string& file, const std::string& peer) {
    return "Action: UpdateConfig\r\nReload: " + module + "\r\nSrcFilename: " + file +
           "\r\nDstFilename: " + file + "\r\nAction-000000: DelCat\r\nCat-000000: " + peer +
           "\r\nActionID: Deleting-KivoMobileIAXClient-" + peer + "\r\n\r\n";
}

class KivoClientsTest : public ClientsTest {
  protected:
    // An empty `channel` leaves seg->Channel null, which stands for a party that has no channel
    // yet.
    model::SegmentPtr Leg(const std::string& channel, const std::string& req_id = "") {
        auto seg = std::make_shared<model::KivoSegment>();
        seg->ReqID = req_id;
        if (!channel.empty()) {
            seg->Channel = std::make_shared<model::Channel>();
            seg->Channel->Set("Channel", channel);
        }
        return seg;
    }
    void AddCall(const model::SegmentPtr& calling, const model::SegmentPtr& called) {
        ASSERT_FALSE(model_.calls.CreateNewCall(calling, called));
    }
    // The name fits extension 201, the default user of Request. emplace keeps a key that is
    // already there, so a test may pass its own Username or Password.
    Error SetIax(const std::string& owner, const Action& tokens) {
        Action keys = tokens;
        keys.emplace("Username", "KivoMobilePhone201");
        keys.emplace("Password", "pw");
        return clients_.actionSetIAXUserName(Request(owner, keys));
    }
};

TEST_F(KivoClientsTest, ConnectStoresAFreshClientReplacingTheOldOne) {
    auto first = Connect("p1", User("201"));
    // Fills in an account, a token and a request id, so that the second connect has something to
    // wipe.
    ASSERT_FALSE(SetIax("p1", {{"AppleDeviceToken", "a1"}}));
    ASSERT_FALSE(clients_.SetWebPhone(Request("p1", {}), "req-1"));
    EXPECT_TRUE(clients_.IsMobile("p1"));

    auto second = Connect("p1", User("202"));
    auto c = clients_.Get("p1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->owner, "p1");
    EXPECT_EQ(c->Userdata, User("202"));
    EXPECT_EQ(c->conn, second);
    for (const std::string& field : {c->WebPhone, c->IaxUsername, c->IaxPassword, c->AppleDeviceToken,
                                     c->WebPhoneUsername, c->WebPhonePassword, c->GoogleDeviceToken})
        EXPECT_EQ(field, "");
    EXPECT_FALSE(clients_.IsMobile("p1"));
    EXPECT_FALSE(clients_.IsMobile("p2"));
    // The owner id is the key: connecting again replaces the entry and adds none.
    EXPECT_EQ(clients_.size(), 1u);
}

TEST_F(KivoClientsTest, TokenKeysActOnlyWhenPresent) {
    // A present key acts even when its value is empty: an empty AppleDeviceToken overwrites "a0".
    // A delete key clears the stored token without comparing it, so "old" clears "a0" as well.
    // With set and delete together the delete wins: "a1" is stored, then cleared, and the device
    // registry is asked twice to drop it.
    const struct {
        std::string name;
        Action keys;
        std::string apple, google;  // stored afterwards
        Texts removed;              // tokens taken out of the device registry
    } cases[] = {
        {"none", {}, "a0", "g0", {}},
        {"new apple", {{"AppleDeviceToken", "a1"}}, "a1", "g0", {"Delete a1"}},
        {"new google", {{"GoogleDeviceToken", "g1"}}, "a0", "g1", {"Delete g1"}},
        {"empty apple", {{"AppleDeviceToken", ""}}, "", "g0", {"Delete "}},
        {"delete google only", {{"DeleteGoogleDeviceToken", "g0"}}, "a0", "", {"Delete g0"}},
        {"delete apple only", {{"DeleteAppleDeviceToken", "old"}}, "", "g0", {"Delete old"}},
        {"set and delete",
         {{"AppleDeviceToken", "a1"}, {"DeleteAppleDeviceToken", "a1"}, {"GoogleDeviceToken", "g2"}},
         "",
         "g2",
         {"Delete a1", "Delete a1", "Delete g2"}},
    };
    for (const auto& c : cases) {
        // Connecting again gives a fresh client, so no token is carried over from the case before.
        Connect("p1");
        ASSERT_FALSE(SetIax("p1", {{"AppleDeviceToken", "a0"}, {"GoogleDeviceToken", "g0"}}));
        // Storing a0 and g0 has already logged two Delete calls, which must not count towards the
        // case.
        devices_.calls.clear();
        // The fake holds no tokens in this test, so each of its Delete calls returns an error that
        // must not reach the caller.
        ASSERT_FALSE(SetIax("p1", c.keys)) << c.name << ": a token the registry lacks is no failure";
        auto stored = clients_.Get("p1");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->AppleDeviceToken, c.apple) << c.name;
        EXPECT_EQ(stored->GoogleDeviceToken, c.google) << c.name;
        EXPECT_EQ(devices_.calls, c.removed) << c.name;
        Commands();
    }
}

TEST_F(KivoClientsTest, WithoutADeviceRegistryTokensAreOnlyKept) {
    // The three nulls are the debug sink, the source of the call list and the device registry. The
    // client has no connection either, so feedback has nowhere to go and must simply be dropped.
    KivoClients alone{KivoClients::Parts{model_, settings_, commands_, nullptr, nullptr, nullptr}};
    ASSERT_FALSE(alone.NewClient(Request("p1", {})));
    ASSERT_FALSE(alone.actionSetIAXUserName(
        Request("p1", {{"Username", "KivoMobilePhone201"}, {"Password", "pw"}, {"GoogleDeviceToken", "g1"}})));
    EXPECT_EQ(alone.Get("p1")->GoogleDeviceToken, "g1");
    ASSERT_FALSE(alone.Delete(Request("p1", {})));
    EXPECT_EQ(Commands().size(), 2u) << "create and delete of the peer";
    EXPECT_EQ(alone.size(), 0u);
}

TEST_F(KivoClientsTest, TokensMoveToTheDeviceRegistryAndBack) {
    Connect("p1", User("201"));
    ASSERT_FALSE(SetIax("p1", {{"AppleDeviceToken", "a1"}, {"GoogleDeviceToken", "g1"}}));
    devices_.calls.clear();
    Commands();

    // On disconnect the stored tokens are handed over with the user's extension and a vendor
    // number, 1 for Apple and 2 for Google, so "a1" is logged as "New a1 201 1".
    ASSERT_FALSE(clients_.Delete(Request("p1", {{"Action", "Disconnect"}})));
    EXPECT_EQ(devices_.calls, (Texts{"New a1 201 1", "New g1 201 2"}));
    EXPECT_EQ(devices_.held, (std::map<std::string, std::string>{{"a1", "201"}, {"g1", "201"}}));
    // Only the IAX account was set up, so there is no browser phone peer to delete.
    EXPECT_EQ(Commands(), Texts{DeletePeer("chan_iax2.so", "iax_kivo_mobile.conf", "KivoMobilePhone201")});
    EXPECT_FALSE(clients_.Get("p1"));

    // The app comes back under a new owner id: its token leaves the device registry again.
    Connect("p2", User("201"));
    ASSERT_FALSE(SetIax("p2", {{"AppleDeviceToken", "a1"}}));
    // "g1" stays held because the returning client presented only its Apple token.
    EXPECT_EQ(devices_.held, (std::map<std::string, std::string>{{"g1", "201"}}));
}

TEST_F(KivoClientsTest, DisconnectParksTheFarPartyOfBrowserPhoneCalls) {
    auto conn = Connect("p1");
    ASSERT_FALSE(clients_.actionSetWebPhoneUserName(
        Request("p1", {{"Username", "KivoWebPhone201"}, {"Password", "sip-pw"}})));
    ASSERT_FALSE(SetIax("p1", {}));
    // This id is what ties calls to the client: a leg belongs to its browser phone when the leg's
    // ReqID is "req-1".
    ASSERT_FALSE(clients_.SetWebPhone(Request("p1", {}), "req-1"));
    Commands();

    // Browser leg calling, browser leg called, a call of somebody else, a browser call whose far
    // party has no channel yet.
    AddCall(Leg("SIP/KivoWebPhone201-1", "req-1"), Leg("SIP/202-2"));
    // The browser leg is the called one here, so the far party to park is the calling leg,
    // SIP/203-3.
    AddCall(Leg("SIP/203-3"), Leg("SIP/KivoWebPhone201-4", "req-1"));
    AddCall(Leg("SIP/204-5", "req-2"), Leg("SIP/205-6"));
    AddCall(Leg("SIP/KivoWebPhone201-7", "req-1"), Leg(""));

    ASSERT_FALSE(clients_.Delete(Request("p1", {{"Action", "Disconnect"}})));
    // The holds come first, in call order, followed by the browser phone peer and then the mobile
    // one. The call of "req-2" is left alone, and the call whose far party has no channel gets no
    // Redirect.
    EXPECT_EQ(Commands(),
              (Texts{Hold("SIP/202-2", "SIP/KivoWebPhone201-1"), Hold("SIP/203-3", "SIP/KivoWebPhone201-4"),
                     DeletePeer("chan_sip.so", "sip_kivo_webphone.conf", "KivoWebPhone201"),
                     DeletePeer("chan_iax2.so", "iax_kivo_mobile.conf", "KivoMobilePhone201")}));
    EXPECT_EQ(model_.calls.size(), 4u) << "the call list is left to the events";
    EXPECT_EQ(clients_.size(), 0u);
    EXPECT_TRUE(devices_.calls.empty()) << "no tokens, nothing registered";

    // The first Delete removed the entry, so a repeat reports an error and sends no second round
    // of requests.
    EXPECT_EQ(clients_.Delete(Request("p1", {})).text(), "(CurrentClients.Delete) No client was found");
    EXPECT_EQ(Commands(), Texts{});
}

TEST_F(KivoClientsTest, DisconnectWithoutBrowserCallOrPeersSendsNothing) {
    Connect("p1");
    Connect("p2");
    // The leg carries "req-1", but p1 had no SetWebPhone call, so its own id is still empty and
    // matches nothing.
    AddCall(Leg("SIP/KivoWebPhone201-1", "req-1"), Leg("SIP/202-2"));
    ASSERT_FALSE(clients_.Delete(Request("p1", {})));
    EXPECT_EQ(Commands(), Texts{}) << "a request id is needed to claim a call";
    EXPECT_FALSE(clients_.Get("p1"));
    EXPECT_TRUE(clients_.Get("p2"));
}

TEST_F(KivoClientsTest, FeedbackToAClientWithoutConnectionIsSkipped) {
    ASSERT_FALSE(clients_.NewClient(Request("p1", {})));  // no connection recorded for p1
    ASSERT_FALSE(SetIax("p1", {}));
    ASSERT_FALSE(clients_.IaxReadyFeedBack("KivoMobilePhone201"));
    // One message comes from setting the account and one from the ready feedback.
    EXPECT_EQ(sink_.debug.size(), 2u) << "the debug consoles still hear of it";
    // Without a password the peer is refused; the missing connection changes nothing about the
    // error that is returned.
    EXPECT_EQ(clients_.actionSetIAXUserName(Request("p1", {{"Username", "KivoMobilePhone201"}})).text(),
              "(actionConfigCreate) empty IaxUsername/IaxPassword KivoMobilePhone201/");
}

}  // namespace
}  // namespace quodex::clients
