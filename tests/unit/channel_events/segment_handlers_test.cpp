// The segment events reach the segment list with the model's parts and the hang-up and push hooks.
#include "handler_fixture.hpp"

namespace quodex::events::testing {
namespace {

class SegmentHandlersTest : public HandlerTest {
  protected:
    // Both segments must exist before the call, because CreateNewCall takes the two pointers. 201
    // starts Up and 202 starts Down, which leaves the called side free to ring and answer later in
    // a test.
    void PlainCall() {
        calling_ =
            model_.segments.CreateNewSegment(NewChannel("SIP/201-00000001", "201", "", "Up"), users_).value;
        called_ =
            model_.segments.CreateNewSegment(NewChannel("SIP/202-00000002", "202", "", "Down"), users_).value;
        ASSERT_FALSE(model_.calls.CreateNewCall(calling_, called_));
    }
    // Runs the channel handler first and the segment handler second on the same event, and stops
    // at the first error, so an error returned here can come from either of them.
    Error NewState(const std::string& channel, const std::string& state) {
        auto m = Ami({{"Event", "Newstate"}, {"Channel", channel}, {"ChannelStateDesc", state}});
        if (Error err = handlers_.processNewState(m)) return err;
        return segment_handlers_.UpdateSegmentState(m);
    }

    // Both pointers stay null until PlainCall has run, so a test that reads them has to call it
    // first.
    model::SegmentPtr calling_;
    model::SegmentPtr called_;
};

TEST_F(SegmentHandlersTest, RingingCalledPartyIsPushedOnceAndAnswerIsRecorded) {
    PlainCall();
    ASSERT_FALSE(NewState("SIP/202-00000002", "Ringing"));
    // The repeated state must not push again: the list below still holds one entry, made of the
    // called extension, the calling extension and the call ID.
    ASSERT_FALSE(NewState("SIP/202-00000002", "Ringing"));
    EXPECT_EQ(pushed_, std::vector<std::string>{"202 201 " + Call().ID});
    EXPECT_EQ(called_->State, "Ringing");
    EXPECT_FALSE(Call().answerTime.has_value());
    ASSERT_FALSE(NewState("SIP/202-00000002", "Up"));
    EXPECT_TRUE(Call().answerTime.has_value());
}

TEST_F(SegmentHandlersTest, UnknownChannelIsReportedByTheSegmentList) {
    // Goes to the segment handler directly, since NewState would run the channel handler first and
    // could return that one's error instead.
    EXPECT_EQ(
        segment_handlers_.UpdateSegmentState(Ami({{"Event", "Newstate"}, {"Channel", "SIP/9-1"}})).text(),
        "(UpdateSegmentState) (FindChannel) could not find any Channel with channelName = SIP/9-1");
    EXPECT_EQ(
        segment_handlers_.processMeetmeJoin(Ami({{"Event", "MeetmeJoin"}, {"Channel", "SIP/9-1"}})).text(),
        "(processMeetmeJoin) (FindChannel) could not find any Channel with channelName = SIP/9-1");
}

TEST_F(SegmentHandlersTest, LastGuestLeavingTheRoomHangsUpItsHost) {
    PlainCall();
    // 201 hosts room 201 and has brought 202 in.
    calling_->MeetmeRoom = "201";
    // Taken before the join to make the check relative: whatever count the setup left, or 0 if the
    // key is missing, the join has to raise it by exactly one.
    const long long before = called_->Channel->GetInt("update").value_or(0);
    ASSERT_FALSE(segment_handlers_.processMeetmeJoin(Ami(
        {{"Event", "MeetmeJoin"}, {"Channel", "SIP/202-00000002"}, {"Meetme", "201"}, {"Usernum", "2"}})));
    EXPECT_EQ(called_->MeetmeRoom, "201");
    EXPECT_EQ(called_->MeetmeUserNum, "2");
    // The join changes what the clients see, though no other event of the channel may follow.
    EXPECT_EQ(called_->Channel->GetInt("update").value_or(0), before + 1);

    ASSERT_FALSE(segment_handlers_.processMeetmeLeave(
        Ami({{"Event", "MeetmeLeave"}, {"Channel", "SIP/202-00000002"}, {"Meetme", "201"}})));
    EXPECT_EQ(called_->MeetmeRoom, "");
    EXPECT_EQ(called_->MeetmeUserNum, "");
    // One hang-up is queued, for the host's channel 201; the channel of the guest who left gets
    // none.
    EXPECT_EQ(Actions(), std::vector<std::string>{HangupText("SIP/201-00000001")});
}

}  // namespace
}  // namespace quodex::events::testing
