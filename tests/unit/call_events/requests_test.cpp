// Legs the server asked the exchange for: quick dials and call switches, from the Dial and state
// events that announce them to the OriginateResponse that closes the request.
#include <gtest/gtest.h>

#include "call_events_fixture.hpp"

namespace quodex::events::testing {
namespace {

using model::SegmentPtr;

// Checks how pending requests in the model meet the channels that the exchange reports. A test
// typically registers a quick dial or call switch, tracks channels whose caller ID name is a
// device marker followed by the request id, and feeds Dial, Newstate, Newchannel or
// OriginateResponse messages to the handlers. The handlers turn such channels into segments and
// calls, while an originate response closes the matching request and, on failure, queues feedback
// for the user. Results are read from the shared model_ and queues_. PlainCall has to run before
// id_ is used, because the switch tests build their markers from it.
class RequestsTest : public CallEventsTest {
  protected:
    // A running call 201 -> 202 on desk phones, both up.
    void PlainCall() {
        Track("SIP/201-1", "201", "", "Up");
        Track("SIP/202-2", "202", "", "Up");
        ASSERT_FALSE(Dial("SIP/201-1", "SIP/202-2"));
        // The ID can be read once Dial has made the call. Appended to a marker, as in
        // "KivoWebPhone" + id_, it is what ties a later leg to this call.
        id_ = model_.calls[0].ID;
    }
    std::string id_;
};

// Follows one request through three stages of the called party: the Dial from the ;2 half makes it
// a placeholder of type QuickDial, the successful response turns it into Application, and the Dial
// from the ;1 half turns it into Out.
TEST_F(RequestsTest, QuickDialRingsTheUsersDeviceThenTheNumber) {
    ASSERT_FALSE(model_.quick_dials.New("q1", "201", "Phone", "5551234"));
    // Both halves carry the marker KivoIPPhone followed by the request id q1. The device SIP/201-8
    // has an empty caller ID name, so the id has to reach the call through the pair.
    Track("Local/201@from-internal-7;1", "201", "KivoIPPhoneq1", "Down");
    auto local2 = Track("Local/201@from-internal-7;2", "201", "KivoIPPhoneq1", "Ring");
    auto device = Track("SIP/201-8", "201", "", "Ringing");
    ASSERT_FALSE(Dial("Local/201@from-internal-7;2", "SIP/201-8"));
    // The call takes the request id as its own ID. The calling party reads Dialing while its
    // channel is Ringing, and the called party already has the requested number but no channel.
    EXPECT_EQ(
        CallsJson(),
        R"([{"ID":"q1","CallingParty":{"Extension":"201","MeetmeRoom":"","MeetmeUserNum":"","Type":"Phone",)"
        R"("Trying":"","ReqID":"q1","State":"Dialing","Channel":"SIP/201-8"},)"
        R"("CalledParty":{"Extension":"5551234","MeetmeRoom":"","MeetmeUserNum":"","Type":"QuickDial",)"
        R"("Trying":"","ReqID":"q1","State":"Down","Channel":""},"AnswerTime":0}])");

    // The user answered: the originate succeeded and the exchange now dials the number.
    device->Set("state", "Up");
    // This half stood at Ring until now. It has to be Up before the response is processed, because
    // the called party's state is taken from it.
    local2->Set("state", "Up");
    ASSERT_FALSE(calls_.processOriginateResponse(Msg({{"Event", "OriginateResponse"},
                                                      {"ActionID", "Client-Request-KivoDialq1 <201>"},
                                                      {"Response", "Success"},
                                                      {"Channel", "Local/201@from-internal-7;1"},
                                                      {"CallerIDNum", "201"},
                                                      {"CallerIDName", "KivoIPPhoneq1"}})));
    EXPECT_TRUE(model_.quick_dials.Entries().empty());
    // The reference is held across the next Dial, so the later checks show that the same call is
    // updated in place and not replaced by a second one.
    const auto& call = model_.calls[0];
    EXPECT_EQ(call.CalledParty->Type, "Application");
    EXPECT_EQ(call.CalledParty->State, "Up") << "the state of the ;2 half";
    EXPECT_EQ(call.CallingParty->State, "Up");
    EXPECT_TRUE(call.CallingParty->IsAnswered());

    Track("SIP/trunk-9", "", "", "Ringing");
    // This time the ;1 half is the source. The trunk channel has no caller number of its own, so
    // the called party keeps the extension 5551234 from the request and takes just the channel,
    // type and state from the new leg.
    ASSERT_FALSE(Dial("Local/201@from-internal-7;1", "SIP/trunk-9"));
    EXPECT_EQ(call.CalledParty->Channel, model_.CurrentChannels.FindChannel("SIP/trunk-9").value);
    EXPECT_EQ(call.CalledParty->Type, "Out");
    EXPECT_EQ(call.CalledParty->Extension, "5551234");
    EXPECT_EQ(call.CalledParty->State, "Ringing");
    // A successful originate closes its request silently; feedback is queued for failures.
    EXPECT_TRUE(Drain(*queues_.feedback).empty());
}

// The id q9 is what remains of KivoIPPhoneq9 after the marker, and no quick dial with that id was
// registered.
TEST_F(RequestsTest, QuickDialWithoutPendingRequestIsReported) {
    Track("Local/201@from-internal-7;1", "201", "KivoIPPhoneq9", "Down");
    Track("Local/201@from-internal-7;2", "201", "KivoIPPhoneq9", "Ring");
    Track("SIP/201-8", "201", "", "Ringing");
    EXPECT_EQ(
        Dial("Local/201@from-internal-7;2", "SIP/201-8").text(),
        "(processDial) (CreateNewSegmentQuickDial) (Find) could not find any QuickDial with ReqID = q9");
    // The device's segment is made before the request is looked up and is not taken back when the
    // lookup fails, so one segment remains without a call.
    EXPECT_EQ(model_.segments.size(), 1u) << "the device's leg stays";
    EXPECT_TRUE(model_.calls.empty());
}

// Sends three failures: one quick dial and two switches of the same call and extension that differ
// in the device alone.
TEST_F(RequestsTest, FailedOriginatesAreFedBackAndCloseTheirRequest) {
    PlainCall();
    ASSERT_FALSE(model_.quick_dials.New("q2", "201", "Mobile", "5550000"));
    // Both entries share the call ID and the extension 202, so closing the right one depends on
    // the device as well.
    ASSERT_FALSE(model_.call_switches.New(id_, "WebPhone", "202"));
    ASSERT_FALSE(model_.call_switches.New(id_, "MobileIax", "202"));
    // Set by hand to a value that the browser phone's failure must leave alone.
    model_.calls[0].CalledParty->Trying = "WebPhone";

    // The channel was never tracked, and the failure is still matched: q2 is read from the caller
    // ID name KivoMobilePhoneq2.
    ASSERT_FALSE(calls_.processOriginateResponse(Msg({{"Event", "OriginateResponse"},
                                                      {"ActionID", "Client-Request-KivoDialq2 <201>"},
                                                      {"Response", "Failure"},
                                                      {"Channel", "Local/0123@from-internal"},
                                                      {"CallerIDNum", "201"},
                                                      {"CallerIDName", "KivoMobilePhoneq2"}})));
    // The number arrives under CallerID here and not under CallerIDNum, and the feedback names
    // extension 202 all the same.
    ASSERT_FALSE(
        calls_.processOriginateResponse(Msg({{"Event", "OriginateResponse"},
                                             {"ActionID", "Client-Request-KivoSwitch" + id_ + " <202>"},
                                             {"Response", "Failure"},
                                             {"Channel", "SIP/webrtc-3"},
                                             {"CallerID", "202"},
                                             {"CallerIDName", "KivoWebPhone" + id_}})));
    // Switch feedback adds a Via field with the device that failed, which quick dial feedback
    // lacks. Draining also empties the queue, so the count at the end of the test covers the third
    // failure alone.
    EXPECT_EQ(
        Drain(*queues_.feedback),
        (std::vector<std::string>{
            R"({"MessageType":"ChannelFeedback","AMI":{"Exten":"201","Feedback":"QuickDialFailed","ReqID":"q2"}})",
            R"({"MessageType":"ChannelFeedback","AMI":{"Exten":"202","Feedback":"CallSwitchFailed","ReqID":")" +
                id_ + R"(","Via":"WebPhone"}})"}));
    EXPECT_TRUE(model_.quick_dials.Entries().empty());
    EXPECT_EQ(model_.call_switches.Entries(), (std::vector<model::KivoCallSwitch>{{id_, "202", "MobileIax"}}))
        << "the switch leaves the entry of its own device";
    EXPECT_EQ(model_.calls[0].CalledParty->Trying, "WebPhone") << "only a mobile-app switch is cleared";

    // The mobile app's failure clears the party's pending switch.
    model_.calls[0].CalledParty->Trying = "MobileIax";
    // No leg can be found through this channel, as it was never tracked. The party to clear has to
    // come from the call ID in the caller ID name and the extension 202.
    ASSERT_FALSE(
        calls_.processOriginateResponse(Msg({{"Event", "OriginateResponse"},
                                             {"ActionID", "Client-Request-KivoSwitch" + id_ + " <202>"},
                                             {"Response", "Failure"},
                                             {"Channel", "IAX2/KivoMobilePhone202-1"},
                                             {"CallerIDNum", "202"},
                                             {"CallerIDName", "KivoMobilePhone" + id_}})));
    EXPECT_EQ(model_.calls[0].CalledParty->Trying, "") << "cleared although the app's channel is gone";
    EXPECT_EQ(Drain(*queues_.feedback).size(), 1u);
}

// Four responses arrive while q3 is pending. Two are passed over without an error and two are
// refused, and none may close the request or queue feedback.
TEST_F(RequestsTest, OriginateResponsesThatAreNotOursOrNameNoUserChangeNothing) {
    PlainCall();
    ASSERT_FALSE(model_.quick_dials.New("q3", "201", "Phone", "5551234"));
    // The caller ID name would match q3, but the action id does not start with Client-Request, and
    // that alone is enough to ignore the response.
    EXPECT_FALSE(calls_.processOriginateResponse(Msg({{"Event", "OriginateResponse"},
                                                      {"ActionID", "pbx-12"},
                                                      {"Response", "Failure"},
                                                      {"Channel", "SIP/201-1"},
                                                      {"CallerIDNum", "201"},
                                                      {"CallerIDName", "KivoIPPhoneq3"}})));
    // The action id contains <201>, yet the response is refused: the user is looked up by the
    // caller number, and 5550000 belongs to no configured extension.
    EXPECT_EQ(calls_
                  .processOriginateResponse(Msg({{"Event", "OriginateResponse"},
                                                 {"ActionID", "Client-Request-KivoDialq3 <201>"},
                                                 {"Response", "Failure"},
                                                 {"Channel", "SIP/201-1"},
                                                 {"CallerIDNum", "5550000"},
                                                 {"CallerIDName", "KivoIPPhoneq3"}}))
                  .text(),
              "(processOriginateResponse) Extension is not defined");
    // Without a marker the request id comes from the channel's leg, which must exist.
    Track("SIP/203-4", "203", "", "Up");
    EXPECT_EQ(calls_
                  .processOriginateResponse(Msg({{"Event", "OriginateResponse"},
                                                 {"ActionID", "Client-Request-KivoDialq3 <201>"},
                                                 {"Channel", "SIP/203-4"},
                                                 {"CallerIDNum", "201"}}))
                  .text(),
              "(processOriginateResponse) (Find) could not find any Segment with Channel = SIP/203-4");
    // An untracked channel without a marker is no error, unlike the tracked channel above that has
    // no leg.
    EXPECT_FALSE(calls_.processOriginateResponse(Msg({{"Event", "OriginateResponse"},
                                                      {"ActionID", "Client-Request-KivoDialq3 <201>"},
                                                      {"Channel", "Local/gone;1"},
                                                      {"CallerIDNum", "201"}})));
    // Checked once after all four responses, so a change made by any of them would show here.
    EXPECT_EQ(model_.quick_dials.Entries().size(), 1u);
    EXPECT_TRUE(Drain(*queues_.feedback).empty());
}

// A switch leg reached through a Local pair (Dial) or connected directly (state event) waits as
// the switch segment of the side whose extension it carries.
TEST_F(RequestsTest, SwitchLegsWaitBesideTheirSide) {
    PlainCall();
    Track("Local/201@from-internal-5;1", "201", "KivoWebPhone" + id_, "Down");
    Track("Local/201@from-internal-5;2", "201", "KivoWebPhone" + id_, "Ring");
    Track("SIP/webrtc201-6", "201", "", "Ringing");
    // The extension 201 matches the calling side, so the leg is stored in switch1. The call's own
    // parties stay as they are until the switch completes.
    ASSERT_FALSE(Dial("Local/201@from-internal-5;2", "SIP/webrtc201-6"));
    const auto& call = model_.calls[0];
    ASSERT_TRUE(call.switch1);
    EXPECT_EQ(call.switch1->Type, "WebPhone");
    EXPECT_EQ(call.switch1->State, "Dialing");
    // Numbers come from a counter on the call. The two original parties do not raise it, so the
    // first switch leg gets 1 and the call's count becomes 1.
    EXPECT_EQ(call.switch1->stageCount, 1);
    EXPECT_EQ(call.stageCount, 1);

    auto desk = Track("SIP/202-7", "202", "KivoIPPhone" + id_, "Ringing", "");
    // The message holds nothing but the channel name; state, caller ID and dialplan extension are
    // read from the tracked channel.
    ASSERT_FALSE(calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "SIP/202-7"}})));
    ASSERT_TRUE(call.switch2);
    EXPECT_EQ(call.switch2->Channel, desk);
    // A Ringing channel is recorded as Dialing here too, so both ways of making a switch leg give
    // the same state.
    EXPECT_EQ(call.switch2->State, "Dialing");
    EXPECT_EQ(call.switch2->stageCount, 2);

    // 203 is neither the calling nor the called extension, so there is no side for the leg to wait
    // beside.
    Track("Local/203@from-internal-8;1", "203", "KivoMobilePhone" + id_, "Down");
    Track("Local/203@from-internal-8;2", "203", "KivoMobilePhone" + id_, "Ring");
    Track("SIP/trunk-9", "", "", "Ringing");
    EXPECT_EQ(Dial("Local/203@from-internal-8;2", "SIP/trunk-9").text(),
              "(processDial) CallSwitch, could not find extension");
    Track("SIP/203-10", "203", "KivoIPPhone" + id_, "Up", "s");
    // The state event path returns the same text as the Dial path, including its prefix.
    EXPECT_EQ(calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "SIP/203-10"}})).text(),
              "(processDial) CallSwitch, could not find extension");
    // Two legs were placed, as 1 and 2, and the two refused ones still used up 3 and 4. Numbers
    // can therefore have gaps.
    EXPECT_EQ(call.stageCount, 4) << "a leg is numbered before its side is looked for";
}

// The table shows what a channel needs before a state event makes something of it: a user's
// extension, plus either a request marker or an answered state together with a dialplan extension.
TEST_F(RequestsTest, StateEventsMakeLegsForChannelsThatNeverDial) {
    struct Case {
        std::string name, clidnum, clidname, state, exten;
        bool has_segment;
        std::string calls_after;  // the JSON of the call list, "" when no call is made
    } cases[] = {
        {"SIP/201-1", "201", "", "Ringing", "", false, ""},              // a desk phone ringing on its own
        {"SIP/201-2", "201", "KivoIPPhoner1", "Ringing", "", true, ""},  // rung for a request
        {"SIP/201-3", "201", "", "Down", "500", false, ""},
        {"Local/201@x-1;1", "201", "", "Up", "500", false, ""},
        {"SIP/trunk-4", "0301234", "", "Up", "500", false, ""},  // no extension behind it
        {"SIP/202-5", "202", "", "Up", "", false, ""},
        {"SIP/202-6", "202", "", "Up", "*97", true,
         R"([{"ID":"{id}","CallingParty":{"Extension":"202","MeetmeRoom":"","MeetmeUserNum":"","Type":"Phone",)"
         R"("Trying":"","ReqID":"","State":"Up","Channel":"SIP/202-6"},"CalledParty":{"Extension":"*97",)"
         R"("MeetmeRoom":"","MeetmeUserNum":"","Type":"Application","Trying":"","ReqID":"","State":"Up",)"
         R"("Channel":""},"AnswerTime":0}])"},
    };
    // The model is not reset between rounds, so segments add up and the case that makes a call has
    // to stay last: the earlier ones expect an empty call list.
    for (const auto& c : cases) {
        auto ch = Track(c.name, c.clidnum, c.clidname, c.state, c.exten);
        ASSERT_FALSE(calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", c.name}}))) << c.name;
        EXPECT_EQ(model_.segments.Find(ch).ok(), c.has_segment) << c.name;
        if (c.calls_after.empty()) {
            EXPECT_TRUE(model_.calls.empty()) << c.name;
        } else {
            ASSERT_EQ(model_.calls.size(), 1u);
            std::string want = c.calls_after;
            // The ID is generated when the call is made, so the four characters of {id} are filled
            // in afterwards. A table entry without that placeholder would make replace throw.
            want.replace(want.find("{id}"), 4, model_.calls[0].ID);
            EXPECT_EQ(CallsJson(), want) << c.name;
        }
    }
    // Calls made for a request take the request's id instead, such as q1 or q4.
    EXPECT_EQ(model_.calls[0].ID.size(), 21u) << "a generated id";
    // Once a leg exists nothing more is made for the channel.
    ASSERT_FALSE(calls_.processNewExten(Msg({{"Event", "Newexten"}, {"Channel", "SIP/202-6"}})));
    // One segment comes from SIP/201-2, and two from SIP/202-6: the caller and the application
    // party *97. The extra Newexten event adds none.
    EXPECT_EQ(model_.segments.size(), 3u);
    EXPECT_EQ(calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "SIP/none-1"}})).text(),
              "(processNewState) (FindChannel) could not find any Channel with channelName = SIP/none-1");
    // SIP/trunk-4 also had a number of no user and was passed over silently. With a request marker
    // in the name the same situation is reported as an error.
    Track("SIP/trunk-5", "0301234", "KivoIPPhoner2", "Up", "s");
    EXPECT_EQ(
        calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "SIP/trunk-5"}})).text(),
        "(processNewState) Not Extension?!! (CreateChannelSegment) Not an Extension, channel = SIP/trunk-5 ");
}

// The tracked channel already has extension 202 both times. The two messages differ in their own
// Exten field, so that field decides whether the channel is looked at.
TEST_F(RequestsTest, NewchannelInTheStartExtensionWaitsForMore) {
    Track("SIP/201-1", "201", "", "Ring", "202");
    ASSERT_FALSE(
        calls_.processNewChannel(Msg({{"Event", "Newchannel"}, {"Channel", "SIP/201-1"}, {"Exten", "s"}})));
    EXPECT_TRUE(model_.segments.empty());
    ASSERT_FALSE(
        calls_.processNewChannel(Msg({{"Event", "Newchannel"}, {"Channel", "SIP/201-1"}, {"Exten", "202"}})));
    EXPECT_EQ(model_.segments.size(), 2u)
        << "looked at as a state change: the caller and its dialplan extension";
}

// A phone that is Up with an empty dialplan extension normally makes no call, as SIP/202-5 shows
// above. Here the marker leads to q4, and the request supplies the number to call.
TEST_F(RequestsTest, QuickDialAnsweredWithoutDialCallsTheNumberAsAnApplication) {
    ASSERT_FALSE(model_.quick_dials.New("q4", "203", "Phone", "0800123"));
    Track("SIP/203-1", "203", "KivoIPPhoneq4", "Up", "");
    ASSERT_FALSE(calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "SIP/203-1"}})));
    ASSERT_EQ(model_.calls.size(), 1u);
    // The request id is reused as the call ID, so no 21-character ID is generated.
    EXPECT_EQ(model_.calls[0].ID, "q4");
    EXPECT_EQ(model_.calls[0].CalledParty->Extension, "0800123");
    EXPECT_EQ(model_.calls[0].CalledParty->Type, "Application");
}

// The app's channel has an empty caller ID name, so its request cannot come from a marker. It is
// looked up among the pending switches by the user's extension.
TEST_F(RequestsTest, MobileAppParkedToTakeOverGetsTheRequestOfItsUser) {
    ASSERT_FALSE(model_.call_switches.New("old-call", "MobileDial", "201"));
    // Added after old-call for the same user. The order of these two calls matters, since the
    // later entry has to win.
    ASSERT_FALSE(model_.call_switches.New("c7", "MobileDial", "201"));
    auto app = Track("IAX2/KivoMobilePhone201-1", "201", "", "Up", "wait");
    ASSERT_FALSE(
        calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "IAX2/KivoMobilePhone201-1"}})));
    auto seg = model_.segments.Find(app);
    ASSERT_TRUE(seg.ok());
    EXPECT_EQ(seg.value->ReqID, "c7") << "the most recent request";
    EXPECT_EQ(seg.value->Type, "Mobile");
    // Parking in the extension "wait" gives the channel a segment but no call, although it is Up
    // and has a dialplan extension.
    EXPECT_TRUE(model_.calls.empty());

    auto other = Track("IAX2/KivoMobilePhone202-2", "202", "", "Up", "wait");
    ASSERT_FALSE(
        calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "IAX2/KivoMobilePhone202-2"}})));
    // 202 has no pending switch. The segment is made anyway, with an empty request id and without
    // an error.
    EXPECT_EQ(model_.segments.Find(other).value->ReqID, "");
}

}  // namespace
}  // namespace quodex::events::testing
