// The handlers that keep the channel records in step: creation, extension, caller id, state, hold.
#include <chrono>
#include <functional>

#include "handler_fixture.hpp"

namespace quodex::events::testing {
namespace {

// A Newchannel event appends one record. The caller id is stored twice, as the current clidnum and
// clidname and as firstClidnum and firstClidname, which later caller id events leave alone.
TEST_F(HandlerTest, NewChannelRecordsWhatTheExchangeReports) {
    // Taken before the event, so that the start time can be checked against a lower and an upper
    // bound instead of an exact value.
    auto before = std::chrono::system_clock::now();
    // A returned Error tests true when something failed, so ASSERT_FALSE means the handler
    // succeeded.
    ASSERT_FALSE(handlers_.processNewChannel(Ami({{"Event", "Newchannel"},
                                                  {"Channel", "SIP/201-00000001"},
                                                  {"ChannelState", "4"},
                                                  {"ChannelStateDesc", "Ring"},
                                                  {"CallerIDNum", "201"},
                                                  {"CallerIDName", "Alice"},
                                                  {"Exten", "202"},
                                                  {"Uniqueid", "1765792800.1"}})));
    ASSERT_EQ(model_.CurrentChannels.size(), 1u);
    const model::Channel& ch = *model_.CurrentChannels[0];
    EXPECT_EQ(ch.Get("Channel"), "SIP/201-00000001");
    EXPECT_EQ(ch.Get("Exten"), "202");
    EXPECT_EQ(ch.Get("firstClidnum"), "201");
    EXPECT_EQ(ch.Get("clidnum"), "201");
    EXPECT_EQ(ch.Get("firstClidname"), "Alice");
    EXPECT_EQ(ch.Get("clidname"), "Alice");
    // The counter starts at 1 with the creation and grows with later changes; the tests below
    // count from there.
    EXPECT_EQ(ch.GetInt("update"), 1);
    EXPECT_EQ(ch.Get("state"), "Ring");
    EXPECT_EQ(ch.Get("callid"), "1765792800.1");
    const auto start = ch.Value("starttime");
    ASSERT_TRUE(start.has_value());
    // The start time is held as a TimePoint, not as text; std::get throws if the record holds
    // another type.
    auto t = std::get<model::TimePoint>(*start);
    EXPECT_GE(t, before);
    EXPECT_LE(t, std::chrono::system_clock::now());
}

// The whole record, no key more or less; a channel that a Dial() created (its Linkedid names
// another channel) is marked, a channel that started a call or a Local half is not.
TEST_F(HandlerTest, NewChannelRecordHoldsExactlyTheseKeys) {
    struct Case {
        std::string channel, uniqueid, linkedid;
        bool dialled;
    };
    // The mark needs three things: a Linkedid that is not empty, that differs from the Uniqueid,
    // and a channel that is not a Local half. Each of the last three cases breaks one of them, and
    // the fourth shows that a Local half stays unmarked even with a foreign Linkedid.
    const Case cases[] = {
        {"PJSIP/202-00000002", "1765792800.2", "1765792800.1", true},
        {"PJSIP/201-00000001", "1765792800.1", "1765792800.1", false},
        {"PJSIP/201-00000003", "1765792800.3", "", false},
        {"Local/202@from-internal-00000001;2", "1765792800.4", "1765792800.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        ASSERT_FALSE(handlers_.processNewChannel(Ami({{"Event", "Newchannel"},
                                                      {"Channel", c.channel},
                                                      {"ChannelStateDesc", "Down"},
                                                      {"CallerIDNum", "202"},
                                                      {"CallerIDName", "Bob"},
                                                      {"Exten", "s"},
                                                      {"Uniqueid", c.uniqueid},
                                                      {"Linkedid", c.linkedid}})));
        // The model is kept across the cases, so the record just created is the last one.
        const model::Channel& ch = *model_.CurrentChannels[model_.CurrentChannels.size() - 1];
        const auto start = ch.Value("starttime");
        ASSERT_TRUE(start.has_value());
        // Comparing whole records also catches a key that should not be there. The start time is
        // copied from the record itself, because its value cannot be known in advance.
        model::Channel expected{{"Channel", c.channel},
                                {"Exten", "s"},
                                {"callid", c.uniqueid},
                                {"clidname", "Bob"},
                                {"clidnum", "202"},
                                {"firstClidname", "Bob"},
                                {"firstClidnum", "202"},
                                {"starttime", *start},
                                {"state", "Down"},
                                {"update", 1LL}};
        // The key AppDial holds the name of the header that gave the channel away, not a flag. It
        // is absent, not empty, on the other channels.
        if (c.dialled) expected.Set(model::Key::AppDial, "Linkedid");
        EXPECT_EQ(ch, expected) << ch.String();
        EXPECT_TRUE(model_.CurrentChannels.FindChannel(c.channel).ok());
    }
}

// A header that is missing still produces its key with empty text. Get returns empty text for
// Exten, so IsDefined is what proves that the key was stored.
TEST_F(HandlerTest, NewChannelWithoutOptionalHeadersKeepsEmptyTexts) {
    // An old exchange names the caller in "CallerID" and the state in "State".
    ASSERT_FALSE(handlers_.processNewChannel(
        Ami({{"Event", "Newchannel"}, {"Channel", "DAHDI/1-1"}, {"State", "Down"}, {"CallerID", "555"}})));
    const model::Channel& ch = *model_.CurrentChannels[0];
    EXPECT_EQ(ch.Get("clidnum"), "555");
    EXPECT_EQ(ch.Get("state"), "Down");
    EXPECT_TRUE(ch.IsDefined("Exten"));
    EXPECT_EQ(ch.Get("Exten"), "");
    EXPECT_EQ(ch.Get("clidname"), "");
    EXPECT_EQ(ch.Get("callid"), "");
}

// "s" is the start extension of a dialplan context and not a number someone dialled, so a later
// extension may replace it. Once a real one such as 200 is stored, 300 no longer changes it.
TEST_F(HandlerTest, NewExtenKeepsTheFirstRealExtension) {
    auto ch = NewChannel("SIP/201-00000001", "201");
    auto exten = [&](const std::string& extension) {
        return handlers_.processNewExten(
            Ami({{"Event", "Newexten"}, {"Channel", "SIP/201-00000001"}, {"Extension", extension}}));
    };
    ASSERT_FALSE(exten("s"));
    EXPECT_EQ(ch->Get("Exten"), "s");
    ASSERT_FALSE(exten("200"));
    EXPECT_EQ(ch->Get("Exten"), "200");
    ASSERT_FALSE(exten("300"));
    // Creation counts 1, and the two accepted extensions bring the counter to 3.
    EXPECT_EQ(ch->Get("Exten"), "200");
    // "s" and "200" changed the record, "300" did not.
    EXPECT_EQ(ch->GetInt("update"), 3);
}

// Both headers are present and differ, so the result shows which one wins: with Extension the
// record would hold "s".
TEST_F(HandlerTest, NewExtenPrefersTheExtenHeaderOfNewerExchanges) {
    auto ch = NewChannel("PJSIP/201-00000001", "201");
    ASSERT_FALSE(handlers_.processNewExten(Ami(
        {{"Event", "Newexten"}, {"Channel", "PJSIP/201-00000001"}, {"Extension", "s"}, {"Exten", "202"}})));
    EXPECT_EQ(ch->Get("Exten"), "202");
}

// The same new caller id, 300 and Carol, reaches three records. The one with extension 100 and the
// one named KivoWebPhoneR7 keep number, name and counter; the trunk's outside number is replaced
// and its counter goes from 1 to 2.
TEST_F(HandlerTest, NewCallerIdDoesNotOverwriteAKnownExtension) {
    auto known = NewChannel("SIP/100-00000001", "100", "Bob");
    auto outside = NewChannel("SIP/trunk-00000002", "0301234567", "Berlin");
    auto web = NewChannel("SIP/webrtc-00000003", "555", "KivoWebPhoneR7");
    for (const char* name : {"SIP/100-00000001", "SIP/trunk-00000002", "SIP/webrtc-00000003"}) {
        ASSERT_FALSE(handlers_.processNewCallerId(Ami({{"Event", "NewCallerid"},
                                                       {"Channel", name},
                                                       {"CallerIDNum", "300"},
                                                       {"CallerIDName", "Carol"}})));
    }
    EXPECT_EQ(known->Get("clidnum"), "100");
    EXPECT_EQ(known->Get("clidname"), "Bob");
    EXPECT_EQ(known->GetInt("update"), 1);
    EXPECT_EQ(outside->Get("clidnum"), "300");
    EXPECT_EQ(outside->Get("clidname"), "Carol");
    EXPECT_EQ(outside->GetInt("update"), 2);
    EXPECT_EQ(web->Get("clidnum"), "555");
    EXPECT_EQ(web->Get("clidname"), "KivoWebPhoneR7");
    EXPECT_EQ(web->GetInt("update"), 1);
    // The creation numbers stay whatever happens later.
    EXPECT_EQ(outside->Get("firstClidnum"), "0301234567");
}

// The protection of a known extension is against another number. When the event repeats the stored
// number 100, its name is taken over and counted as a change.
TEST_F(HandlerTest, NewCallerIdWithTheSameExtensionTakesTheNewName) {
    auto ch = NewChannel("SIP/100-00000001", "100", "Bob");
    ASSERT_FALSE(handlers_.processNewCallerId(Ami({{"Event", "NewCallerid"},
                                                   {"Channel", "SIP/100-00000001"},
                                                   {"CallerIDNum", "100"},
                                                   {"CallerIDName", "Robert"}})));
    EXPECT_EQ(ch->Get("clidname"), "Robert");
    EXPECT_EQ(ch->GetInt("update"), 2);
}

// A caller id the record already holds changes nothing but the counter; a key that is missing,
// or holds something other than text, is written even when the new text is empty.
TEST_F(HandlerTest, NewCallerIdWritesEveryKeyThatDoesNotHoldItsText) {
    struct Case {
        std::string name;
        model::Channel before;
        std::string number, caller_name;
    };
    // One case each for nothing new, a new name, a new number, missing keys, and keys that hold
    // integers. The last two expect empty text to be stored: reading such a key as text and
    // finding it equal to the empty header would wrongly skip the write.
    const Case cases[] = {
        {"SIP/trunk-1", {{"clidnum", "0301234567"}, {"clidname", "Berlin"}, {"update", 4LL}}, "0301234567", "Berlin"},
        {"SIP/trunk-2", {{"clidnum", "0301234567"}, {"clidname", "Berlin"}, {"update", 4LL}}, "0301234567", "Hamburg"},
        {"SIP/trunk-3", {{"clidnum", "0301234567"}, {"clidname", "Berlin"}, {"update", 4LL}}, "0401234567", "Berlin"},
        {"SIP/trunk-4", {{"update", 4LL}}, "", ""},
        {"SIP/trunk-5", {{"clidnum", 7LL}, {"clidname", 8LL}, {"update", 4LL}}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ch = std::make_shared<model::Channel>(c.before);
        // The handler looks the record up by this name, so it must be set before the event is
        // processed.
        ch->Set("Channel", c.name);
        model_.CurrentChannels.Append(ch);
        ASSERT_FALSE(handlers_.processNewCallerId(Ami({{"Event", "NewCallerid"},
                                                       {"Channel", c.name},
                                                       {"CallerIDNum", c.number},
                                                       {"CallerIDName", c.caller_name}})));
        // Every case ends at 5, one above the starting 4, including the first one where the caller
        // id is already the same.
        model::Channel expected{{"Channel", c.name},
                                {"clidnum", c.number},
                                {"clidname", c.caller_name},
                                {"update", 5LL}};
        EXPECT_EQ(*ch, expected) << ch->String();
    }
}

// The counter rises by one with each event, from 1 at creation to 5 at the end, whether or not the
// state text changed.
TEST_F(HandlerTest, NewStateAndHoldFollowTheChannel) {
    auto ch = NewChannel("SIP/201-00000001", "201", "", "Ring");
    ASSERT_FALSE(handlers_.processNewState(
        Ami({{"Event", "Newstate"}, {"Channel", "SIP/201-00000001"}, {"ChannelStateDesc", "Up"}})));
    EXPECT_EQ(ch->Get("state"), "Up");
    EXPECT_EQ(ch->GetInt("update"), 2);

    // The state text comes from "State", not from the channel state the event also carries.
    auto moh = [&](const std::string& state) {
        // ChannelStateDesc says "Up" in every hold event. A handler that read it would never
        // arrive at "OnHold" after "Start".
        return handlers_.processMoH(Ami({{"Event", "MusicOnHold"},
                                         {"Channel", "SIP/201-00000001"},
                                         {"ChannelStateDesc", "Up"},
                                         {"State", state}}));
    };
    ASSERT_FALSE(moh("Start"));
    EXPECT_EQ(ch->Get("state"), "OnHold");
    ASSERT_FALSE(moh("Stop"));
    // The end of music on hold sets the state to "Up".
    EXPECT_EQ(ch->Get("state"), "Up");
    EXPECT_EQ(ch->GetInt("update"), 4);
    // Any other State still counts as a change.
    ASSERT_FALSE(moh("Other"));
    // An unknown State leaves the text as it was, yet the counter still moves on.
    EXPECT_EQ(ch->Get("state"), "Up");
    EXPECT_EQ(ch->GetInt("update"), 5);
}

// Each handler must pass on the error of the lookup and leave the model as it was. Some put their
// own name in front, while processNewCallerId and processBridgeAction return the lookup text
// unchanged.
TEST_F(HandlerTest, EventsForUnknownChannelsReportTheLookup) {
    NewChannel("SIP/201-00000001", "201");
    const std::string lookup = "(FindChannel) could not find any Channel with channelName = SIP/999-00000009";
    const auto m = Ami({{"Event", "Any"}, {"Channel", "SIP/999-00000009"}});
    // A variable response names no channel; the handler finds it through the ActionID, which holds
    // the channel name.
    const auto getvar =
        Ami({{"Response", "Success"}, {"Variable", "X"}, {"Value", "1"}, {"ActionID", "SIP/999-00000009"}});
    // The second channel exists, so the error can come only from looking up the first.
    const auto bridge =
        Ami({{"Event", "BridgeAction"}, {"Channel1", "SIP/999-00000009"}, {"Channel2", "SIP/201-00000001"}});
    // The calls are stored as functions and run in the loop below. They capture by reference, so
    // the messages above have to outlive the loop.
    struct Case {
        std::function<Error()> run;
        std::string want;
    } cases[] = {
        {[&] { return handlers_.processNewExten(m); }, "(processNewExten) " + lookup},
        {[&] { return handlers_.processNewCallerId(m); }, lookup},
        {[&] { return handlers_.processNewState(m); }, "(processNewState) " + lookup},
        {[&] { return handlers_.askChannelVariables(m); }, "(askChannelVariables) " + lookup},
        {[&] { return handlers_.processGetVar(getvar); }, "(processGetVar) " + lookup},
        {[&] { return handlers_.processMoH(m); }, "(processMoH) " + lookup},
        {[&] { return handlers_.processBridgeAction(bridge); }, lookup},
        {[&] { return handlers_.processHangup(m); }, "(processHangup) " + lookup},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run().text(), c.want);
    // The one known channel still has its creation count of 1, no record was added for the unknown
    // name, and no action was sent to the exchange, not even by askChannelVariables.
    EXPECT_EQ(model_.CurrentChannels[0]->GetInt("update"), 1);
    EXPECT_EQ(model_.CurrentChannels.size(), 1u);
    EXPECT_TRUE(Actions().empty());
}

// Asterisk adds <MASQ> to a channel's name while it swaps two channels, and the record still has
// the plain name. The event here differs in both suffix and letter case, so the lookup has to
// ignore the two at once.
TEST_F(HandlerTest, MasqueradeSuffixAndLetterCaseStillFindTheChannel) {
    auto ch = NewChannel("SIP/100-0000002a", "100");
    ASSERT_FALSE(handlers_.processNewState(Ami(
        {{"Event", "Newstate"}, {"Channel", "sip/100-0000002A<MASQ>"}, {"ChannelStateDesc", "Ringing"}})));
    EXPECT_EQ(ch->Get("state"), "Ringing");
}

}  // namespace
}  // namespace quodex::events::testing
