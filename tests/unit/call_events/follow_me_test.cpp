/*
 * Walks a follow-me call from the offer to the answer or cancel of its legs. A dial to the ";1"
 * half turns the called party into a placeholder and stamps the call's ID on that half as ReqID.
 * Dials from the ";2" half then create legs carrying the same ReqID, which is how an end event
 * leads from a leg back to its call. An answer swaps the leg in for the placeholder, while a
 * cancel lowers the placeholder's count. The offer has to come before the legs, or they have no
 * ReqID to go by.
 */
#include <gtest/gtest.h>

#include "call_events_fixture.hpp"

namespace quodex::events::testing {
namespace {

using model::SegmentPtr;

// 201 calls 202, whose follow-me rings 202 and 203 at once from one ";2" half (ring-all).
class FollowMeTest : public CallEventsTest {
  protected:
    // The Newstate event makes the call from the caller's record, whose state is Ring and whose
    // Exten is 202. Its ID is saved because the tests compare ReqID values with it.
    void SetUp() override {
        caller_ = Track("SIP/201-1", "201", "Alice", "Ring", "202");
        ASSERT_FALSE(calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "SIP/201-1"}})));
        ASSERT_EQ(model_.calls.size(), 1u);
        id_ = model_.calls[0].ID;
        local1_ = Track(kLocal1, "202", "", "Down");
        Track(kLocal2, "201", "Alice", "Ring");
        Track("SIP/202-2", "FMGL-202", "", "Ringing");
        Track("SIP/203-3", "FMGL-202", "", "Ringing");
    }
    // The offer comes first so that the ";1" half already holds the ReqID when the two legs are
    // dialled.
    void OfferAndRingBoth() {
        ASSERT_FALSE(Dial("SIP/201-1", kLocal1));
        ASSERT_FALSE(Dial(kLocal2, "SIP/202-2"));
        ASSERT_FALSE(Dial(kLocal2, "SIP/203-3"));
    }
    // Finds a segment by the name of its channel and gives null when there is none. The
    // placeholder has no channel after the offer, so it is not mistaken for a leg.
    SegmentPtr LegOf(const std::string& channel) {
        for (const auto& s : model_.segments)
            if (model::ChannelName(s->Channel) == channel) return s;
        return nullptr;
    }

    // The two names must match up to the final digit, since they stand for the two halves of one
    // Local pair.
    static constexpr const char* kLocal1 = "Local/FMGL-202@from-internal-0000000b;1";
    static constexpr const char* kLocal2 = "Local/FMGL-202@from-internal-0000000b;2";
    model::ChannelPtr caller_, local1_;
    std::string id_;
};

TEST_F(FollowMeTest, OfferTurnsTheCalledPartyIntoThePlaceholderOfAllLegs) {
    const SegmentPtr placeholder = model_.calls[0].CalledParty;
    EXPECT_EQ(placeholder->Type, "Application") << "the dialplan extension the caller entered";
    OfferAndRingBoth();
    EXPECT_EQ(placeholder->Type, "phone");
    EXPECT_EQ(placeholder->State, "Ringing");
    // The count is 1 although two phones ring, so it does not grow with each leg.
    EXPECT_EQ(placeholder->followmeCount, 1);
    EXPECT_EQ(placeholder->Channel, nullptr);
    EXPECT_EQ(local1_->Get("ReqID"), id_);
    for (const char* channel : {"SIP/202-2", "SIP/203-3"}) {
        SegmentPtr leg = LegOf(channel);
        ASSERT_TRUE(leg) << channel;
        EXPECT_EQ(leg->ReqID, id_) << channel;
        EXPECT_EQ(leg->State, "Dialing") << channel;
        EXPECT_EQ(leg->Extension, "202") << "the number of the follow-me, whichever phone rings";
    }
    EXPECT_EQ(model_.calls.size(), 1u) << "legs wait on their own";
    EXPECT_EQ(model_.calls[0].CalledParty, placeholder);
}

TEST_F(FollowMeTest, AnsweringLegNamedByTheEventBecomesTheCalledParty) {
    OfferAndRingBoth();
    // This shared pointer keeps the placeholder alive after the call drops it, so it can still be
    // searched for below.
    const SegmentPtr placeholder = model_.calls[0].CalledParty;
    // One cancel takes the count from 1 to 0 and the placeholder to Down, although SIP/203-3 is
    // still ringing. That leg must still be able to answer afterwards.
    ASSERT_FALSE(DialEnd(kLocal2, "SIP/202-2", "CANCEL"));
    EXPECT_EQ(placeholder->State, "Down");
    EXPECT_EQ(placeholder->followmeCount, 0);

    ASSERT_FALSE(DialEnd(kLocal2, "SIP/203-3", "ANSWER"));
    const auto& call = model_.calls[0];
    EXPECT_EQ(call.CalledParty, LegOf("SIP/203-3"))
        << "the phone that answered, not the first leg of the half";
    EXPECT_EQ(call.CalledParty->State, "Up");
    EXPECT_TRUE(call.CalledParty->IsAnswered());
    EXPECT_FALSE(model_.segments.FindSegment(placeholder).ok()) << "the placeholder leaves the segment list";
    EXPECT_FALSE(call.answerTime) << "the caller is not up yet";
}

TEST_F(FollowMeTest, AnswerWithCallerUpAnswersTheCall) {
    // The caller's segment has a State of its own, made in SetUp while the channel was at Ring, so
    // the record and the segment are both set to Up.
    caller_->Set("state", "Up");
    model_.calls[0].CallingParty->State = "Up";
    OfferAndRingBoth();
    ASSERT_FALSE(DialEnd(kLocal2, "SIP/202-2", "ANSWER"));
    EXPECT_EQ(model_.calls[0].CalledParty, LegOf("SIP/202-2"));
    // With both sides Up the call gets its answer time. The test above has the caller still at
    // Ring and expects none.
    EXPECT_TRUE(model_.calls[0].answerTime);
}

TEST_F(FollowMeTest, AnswerThatNamesNoKnownLegTakesTheFirstLegOfTheHalf) {
    OfferAndRingBoth();
    // The empty string stands for an event without a Destination header, and SIP/gone-7 for one
    // naming an untracked channel. The second pass runs on a call that SIP/202-2 has already
    // answered and must leave that leg in place.
    for (const char* destination : {"", "SIP/gone-7"}) {
        auto m =
            Msg({{"Event", "Dial"}, {"SubEvent", "End"}, {"Channel", kLocal2}, {"DialStatus", "ANSWER"}});
        if (*destination) m.Set("Destination", destination);
        ASSERT_FALSE(calls_.processDial(m)) << destination;
        EXPECT_EQ(model_.calls[0].CalledParty, LegOf("SIP/202-2")) << destination;
    }
}

TEST_F(FollowMeTest, OfferFromTheLocal1HalfOfACallerReachedThroughLocalChannels) {
    // The caller itself came in through a Local pair: its ";1" half offers the follow-me.
    Track("Local/201@from-internal-5;1", "201", "", "Up");
    Track("Local/201@from-internal-5;2", "201", "", "Up");
    Track("SIP/201-6", "201", "", "Up");
    Track("Local/FMPR-203@from-internal-7;1", "203", "", "Down");
    // The same offer is made three times as the model fills up. This first one fails because no
    // segment exists yet for the device behind the pair.
    EXPECT_EQ(Dial("Local/201@from-internal-5;1", "Local/FMPR-203@from-internal-7;1").text(),
              "(processDial) Could not find Follow Me Segment");
    // This dial reports an error but leaves a segment for SIP/201-6, so the next offer gets past
    // the segment lookup and stops at the missing call.
    EXPECT_EQ(Dial("Local/201@from-internal-5;2", "SIP/201-6").text(), "(processDial) (Originate Dial)");
    EXPECT_EQ(Dial("Local/201@from-internal-5;1", "Local/FMPR-203@from-internal-7;1").text(),
              "(processDial) (FollowMe) Could not find Call or No ReqID");
    Track("SIP/202-9", "202", "", "Ringing");
    // Joins SIP/201-6 and SIP/202-9 in a call, which gives the last offer a called party to turn
    // into a placeholder.
    ASSERT_FALSE(Dial("Local/201@from-internal-5;1", "SIP/202-9"));
    ASSERT_FALSE(Dial("Local/201@from-internal-5;1", "Local/FMPR-203@from-internal-7;1"));
    // Index 0 is the call made in SetUp, so the new one is at index 1.
    const auto& call = model_.calls[1];
    EXPECT_EQ(call.CalledParty->Type, "phone");
    EXPECT_EQ(model_.CurrentChannels.FindChannel("Local/FMPR-203@from-internal-7;1").value->Get("ReqID"),
              call.ID);
}

TEST_F(FollowMeTest, ReportsWhatKeepsALegFromItsCall) {
    // A leg dialled before the offer carries no request id.
    Track("Local/FMPR-202@from-internal-0000000a;1", "202", "", "Down");
    Track("Local/FMPR-202@from-internal-0000000a;2", "201", "Alice", "Ring");
    Track("SIP/202-4", "FMPR-202", "", "Ringing");
    // The dial itself succeeds without an offer. The missing ReqID shows up when the leg ends, for
    // CANCEL and ANSWER alike.
    ASSERT_FALSE(Dial("Local/FMPR-202@from-internal-0000000a;2", "SIP/202-4"));
    EXPECT_EQ(DialEnd("Local/FMPR-202@from-internal-0000000a;2", "SIP/202-4", "CANCEL").text(),
              "(processDial) (FollowMe) No ReqID");
    EXPECT_EQ(DialEnd("Local/FMPR-202@from-internal-0000000a;2", "SIP/202-4", "ANSWER").text(),
              "(processDial) (FollowMe) No ReqID");
    // The pair ending in 0c was not tracked, so the lookup of the source channel fails before any
    // leg is searched for.
    EXPECT_EQ(DialEnd("Local/FMPR-202@from-internal-0000000c;2", "SIP/202-4", "ANSWER").text(),
              "(processDial) (FindChannel) could not find any Channel with channelName = "
              "Local/FMPR-202@from-internal-0000000c;2");
    // The kLocal2 channel is tracked but has not dialled, so it has no leg yet.
    EXPECT_EQ(DialEnd(kLocal2, "SIP/203-3", "CANCEL").text(),
              "(processDial) Could not find Follow Me Segment");

    // The legs of a call that has gone find nothing.
    OfferAndRingBoth();
    // Deleting the call leaves the leg segments and their ReqID behind, so the ID now matches no
    // call.
    ASSERT_FALSE(model_.calls.Delete(0));
    EXPECT_EQ(DialEnd(kLocal2, "SIP/203-3", "ANSWER").text(), "(processDial) (FollowMe) Could not find Call");

    // An offer from a caller whose leg is in no call.
    Track("SIP/203-8", "203", "", "Up");
    // The segment is created directly, without a dial, which gives SIP/203-8 a leg that belongs to
    // no call.
    ASSERT_TRUE(
        model_.segments.CreateNewSegment(model_.CurrentChannels.FindChannel("SIP/203-8").value, users_).ok());
    EXPECT_EQ(Dial("SIP/203-8", kLocal1).text(), "(processDial) (FollowMe) Could not find Call or No ReqID");
    Track("SIP/203-9", "203", "", "Up");
    // SIP/203-9 has a channel record but no segment, so the offer stops one step earlier than the
    // one from SIP/203-8.
    EXPECT_EQ(Dial("SIP/203-9", kLocal1).text(), "(processDial) Could not find Follow Me Segment");
}

}  // namespace
}  // namespace quodex::events::testing
