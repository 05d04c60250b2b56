/*
 * Drives processDial with dial events over tracked channels and checks the calls, segments and
 * error texts that follow. A dial looks up the source and destination records, gives them segments
 * and joins these in a call, or rings a new destination in the caller's existing call. Local
 * channel pairs take their own paths, where the ";1" or ";2" ending of each side decides the
 * outcome. Channels must be tracked before the dial, since an unknown name is an error.
 */
#include <gtest/gtest.h>

#include "call_events_fixture.hpp"

namespace quodex::events::testing {
namespace {

using model::SegmentPtr;

// Builds the expected JSON of one segment. The fields it has no parameter for, such as Trying and
// MeetmeRoom, are expected to be empty.
std::string SegJson(const std::string& ext, const std::string& type, const std::string& req,
                    const std::string& state, const std::string& channel) {
    return R"({"Extension":")" + ext + R"(","MeetmeRoom":"","MeetmeUserNum":"","Type":")" + type +
           R"(","Trying":"","ReqID":")" + req + R"(","State":")" + state + R"(","Channel":")" + channel +
           R"("})";
}

using DialTest = CallEventsTest;

TEST_F(DialTest, NewerDialEventsAreRewrittenIntoTheDialForm) {
    // The expected SubEvent is the event name without its "Dial" prefix, so "DialEnd" gives "End".
    struct Case {
        std::string event;
        bool has_dest;
        std::string sub_event, destination;
    } cases[] = {
        {"DialBegin", true, "Begin", "SIP/202-2"},
        {"DialEnd", true, "End", "SIP/202-2"},
        {"DialBegin", false, "Begin", ""},
    };
    for (const auto& c : cases) {
        // No channel SIP/none-1 is tracked, so no dial can be placed. The result is ignored
        // because the test looks at the message, which processDial rewrites in place.
        auto m = Msg({{"Event", c.event}, {"Channel", "SIP/none-1"}, {"DialStatus", "BUSY"}});
        if (c.has_dest) m.Set("DestChannel", "SIP/202-2");
        (void)calls_.processDial(m);
        EXPECT_EQ(m.Get("SubEvent"), c.sub_event) << c.event;
        // Destination must exist even when DestChannel is missing. Checking the value alone would
        // not tell an empty header from an absent one.
        EXPECT_TRUE(m.IsDefined("Destination")) << c.event;
        EXPECT_EQ(m.Get("Destination"), c.destination) << c.event;
    }
    auto old =
        Msg({{"Event", "Dial"}, {"SubEvent", "Begin"}, {"Channel", "SIP/none-1"}, {"Destination", "X"}});
    (void)calls_.processDial(old);
    EXPECT_EQ(old.size(), 4u) << "the older form is left as it is";
}

TEST_F(DialTest, DialBeginWithoutSubEventIsADialBetweenTwoPhones) {
    Track("SIP/201-1", "201", "Alice", "Ring");
    Track("SIP/202-2", "202", "", "Ringing");
    auto m = Msg({{"Event", "DialBegin"}, {"Channel", "SIP/201-1"}, {"DestChannel", "SIP/202-2"}});
    ASSERT_FALSE(calls_.processDial(m));
    ASSERT_EQ(model_.calls.size(), 1u);
    EXPECT_EQ(model_.segments.size(), 2u);
    const auto& call = model_.calls[0];
    // The segment takes its Extension and State from the channel record: clidnum 201 and state
    // Ring.
    EXPECT_EQ(call.CallingParty->MarshalJSON(), SegJson("201", "Phone", "", "Ring", "SIP/201-1"));
    EXPECT_EQ(call.CalledParty->MarshalJSON(), SegJson("202", "Phone", "", "Ringing", "SIP/202-2"));
    EXPECT_EQ(call.CDRchannelname, "SIP/201-1");
    EXPECT_EQ(call.CDRcallid, "uid-SIP/201-1");
}

// The older Dial form says by its SubEvent whether it begins a dial; one without a SubEvent
// header begins one, one whose SubEvent is present but empty does not.
TEST_F(DialTest, OlderDialBeginsByItsSubEvent) {
    struct Case {
        bool has_sub_event;
        std::string sub_event;
        bool begins;
    } cases[] = {
        {false, "", true},
        {true, "Begin", true},
        {true, "", false},
        {true, "End", false},
    };
    // The counter goes up twice a case, giving SIP/201-1 with SIP/202-2, then SIP/201-3 with
    // SIP/202-4. A reused caller would already have a leg and would not add a second call.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.has_sub_event ? "SubEvent: " + c.sub_event : "no SubEvent");
        // Each case dials between channels of its own.
        const std::string caller = "SIP/201-" + std::to_string(++n), callee = "SIP/202-" + std::to_string(++n);
        Track(caller, "201", "Alice", "Ring");
        Track(callee, "202", "", "Ringing");
        // The model keeps the calls of earlier cases, so growth is measured from here: one call
        // and two segments for a dial that begins, none otherwise.
        const std::size_t calls = model_.calls.size(), segments = model_.segments.size();
        auto m = Msg({{"Event", "Dial"}, {"Channel", caller}, {"Destination", callee}});
        if (c.has_sub_event) m.Set("SubEvent", c.sub_event);
        // Guards the premise of the cases: a header set to an empty string still counts as
        // defined, which separates the first case from the third.
        ASSERT_EQ(m.IsDefined("SubEvent"), c.has_sub_event);
        ASSERT_FALSE(calls_.processDial(m));
        EXPECT_EQ(model_.calls.size(), calls + (c.begins ? 1u : 0u));
        EXPECT_EQ(model_.segments.size(), segments + (c.begins ? 2u : 0u));
    }
}

TEST_F(DialTest, TrunkWithoutCallerIdTakesTheDialstringAsItsNumber) {
    Track("SIP/201-1", "201", "", "Up");
    auto trunk = Track("SIP/trunk-9", "", "", "Down");
    ASSERT_FALSE(Dial("SIP/201-1", "SIP/trunk-9", "trunk/5551234"));
    // The number is written back to the channel record itself, and the called segment's Extension
    // shows the same text.
    EXPECT_EQ(trunk->Get("clidnum"), "trunk/5551234");
    ASSERT_EQ(model_.calls.size(), 1u);
    EXPECT_EQ(model_.calls[0].CalledParty->MarshalJSON(),
              SegJson("trunk/5551234", "Out", "", "Down", "SIP/trunk-9"));

    // A destination that has a number keeps it.
    Track("SIP/203-1", "203", "", "Up");
    auto other = Track("SIP/trunk-10", "0301234", "", "Down");
    ASSERT_FALSE(Dial("SIP/203-1", "SIP/trunk-10", "trunk/999"));
    EXPECT_EQ(other->Get("clidnum"), "0301234");
}

TEST_F(DialTest, CallerWithALegAlreadyRingsTheNewDestinationInItsCall) {
    Track("SIP/201-1", "201", "", "Up");
    Track("SIP/202-2", "202", "", "Ringing");
    Track("SIP/203-3", "203", "", "Ringing");
    ASSERT_FALSE(Dial("SIP/201-1", "SIP/202-2"));
    ASSERT_FALSE(Dial("SIP/201-1", "SIP/203-3"));
    ASSERT_EQ(model_.calls.size(), 1u);
    // The caller's leg and the called segment are both reused. A fresh segment for SIP/203-3 would
    // make three.
    EXPECT_EQ(model_.segments.size(), 2u);
    EXPECT_EQ(model_.calls[0].CalledParty->MarshalJSON(), SegJson("202", "Phone", "", "Ringing", "SIP/203-3"))
        << "the called party takes the channel; its Extension stays";
}

// Each case leaves the model as it was (beyond the records tracked for it) and reports its text.
TEST_F(DialTest, DialsTheModelCannotPlaceReportWhy) {
    // One plain caller, one plain phone, both halves of one Local pair and the ";1" half of
    // another are enough to form the cases below. SIP/nobody-1 and SIP/nobody-2 are left untracked
    // on purpose.
    Track("SIP/201-1", "201", "", "Up");
    Track("Local/202@from-internal-1;1", "202", "", "Down");
    Track("Local/202@from-internal-1;2", "201", "", "Ring");
    Track("Local/203@from-internal-2;1", "203", "", "Down");
    Track("SIP/202-2", "202", "", "Ringing");
    struct Case {
        std::string source, destination, error;
    } cases[] = {
        {"SIP/nobody-1", "SIP/202-2",
         "(processDial) (FindChannel) could not find any Channel with channelName = SIP/nobody-1"},
        {"SIP/201-1", "SIP/nobody-2",
         "(processDial) no dstchannel (FindChannel) could not find any Channel with channelName = "
         "SIP/nobody-2"},
        {"SIP/201-1", "Local/202@from-internal-1;2", "(processDial) AMI Dial Event with Destination:Local2 "},
        {"SIP/201-1", "Local/202@from-internal-1;1",
         "(processDial) (dstchannel.IsLocal1) (very rare in FreePBX)"},
        {"Local/202@from-internal-1;1", "Local/203@from-internal-2;1",
         "(processDial) Weird Case: Channel:Local1 calling Destanation:Local1"},
        {"Local/202@from-internal-1;1", "SIP/202-2",
         "(processDial) Impossible Case: Channel:Local1 cames before channel:local2"},
    };
    for (const auto& c : cases) {
        Error err = Dial(c.source, c.destination);
        EXPECT_EQ(err.text(), c.error) << c.source << " -> " << c.destination;
        // Checked after each case, because a leftover segment would count as an existing leg and
        // change the path of the next dial.
        EXPECT_TRUE(model_.segments.empty()) << c.source << " -> " << c.destination;
        EXPECT_TRUE(model_.calls.empty());
    }
}

TEST_F(DialTest, EndsOtherThanAnsweredOrCancelledFollowMeLegsChangeNothing) {
    Track("SIP/201-1", "201", "", "Up");
    Track("SIP/202-2", "202", "", "Ringing");
    Track("Local/FMPR-202@from-internal-3;2", "201", "", "Ring");
    // The first two ends come from an ordinary channel, where even ANSWER is accepted without
    // effect. The other two come from a follow-me ";2" half, where NOANSWER and BUSY are likewise
    // accepted and ignored.
    for (auto [source, status] : {std::pair{"SIP/201-1", "ANSWER"},
                                  {"SIP/201-1", "BUSY"},
                                  {"Local/FMPR-202@from-internal-3;2", "NOANSWER"},
                                  {"Local/FMPR-202@from-internal-3;2", "BUSY"}}) {
        EXPECT_FALSE(DialEnd(source, "SIP/202-2", status)) << source << " " << status;
    }
    // A Dial whose SubEvent is neither Begin nor End is accepted as well and creates no segment.
    auto other = Msg(
        {{"Event", "Dial"}, {"SubEvent", "Ringing"}, {"Channel", "SIP/201-1"}, {"Destination", "SIP/202-2"}});
    EXPECT_FALSE(calls_.processDial(other));
    EXPECT_TRUE(model_.segments.empty());
}

// An originate whose ";1" half runs Dial: the ";2" half reaches the first device before there is
// anything to join it with; the ";1" half's dial then makes the call.
TEST_F(DialTest, OriginateWhoseLocal1HalfDialsJoinsBothDevices) {
    // Both halves share the name up to the semicolon, and that common part is what lets a dial
    // from one half find the device reached by the other.
    Track("Local/201@from-internal-4;1", "201", "", "Up");
    Track("Local/201@from-internal-4;2", "201", "", "Ring");
    Track("SIP/201-5", "201", "", "Up");
    Track("SIP/202-6", "202", "", "Ringing");
    // The returned text does not mean the dial was undone. The segment made for SIP/201-5 is kept,
    // and the next dial depends on it.
    EXPECT_EQ(Dial("Local/201@from-internal-4;2", "SIP/201-5").text(), "(processDial) (Originate Dial)");
    ASSERT_EQ(model_.segments.size(), 1u) << "the device's segment stays";
    // The order matters: this dial takes the waiting SIP/201-5 segment as the calling party and
    // SIP/202-6 as the called one.
    ASSERT_FALSE(Dial("Local/201@from-internal-4;1", "SIP/202-6"));
    ASSERT_EQ(model_.calls.size(), 1u);
    EXPECT_EQ(model_.calls[0].CallingParty->MarshalJSON(), SegJson("201", "Out", "", "Up", "SIP/201-5"))
        << "a Local pair without a device marker leaves the leg as an outside party";
    EXPECT_EQ(model_.calls[0].CalledParty->MarshalJSON(),
              SegJson("202", "Phone", "", "Ringing", "SIP/202-6"));

    // A second ";2" dial of the same pair finds the ";1" leg already in that call.
    Track("SIP/203-7", "203", "", "Ringing");
    // SIP/203-7 is not joined, since the leg it would be paired with already belongs to a call.
    EXPECT_EQ(Dial("Local/201@from-internal-4;2", "SIP/203-7").text(),
              "(processDial) (Not General FreePBX Case) (CreateNewCall) not a new call");
    Track("Local/202@from-internal-8;1", "202", "", "Down");
    // Both ends are Local halves here, so the dial is refused by the kind of its ends although the
    // pair already has a call.
    EXPECT_EQ(Dial("Local/201@from-internal-4;2", "Local/202@from-internal-8;1").text(),
              "(processDial) Weird Case: Channel:Local2 calling Destanation:Local1");
}

}  // namespace
}  // namespace quodex::events::testing
