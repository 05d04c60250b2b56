#include "activecalls/model/segment.hpp"

#include <gtest/gtest.h>

#include "model_fixture.hpp"

namespace quodex::model {
namespace {

using namespace std::chrono;
using testing::MakeChannel;

TEST(SegmentTest, JsonHasTheEightTextMembersInOrder) {
    KivoSegment seg;
    seg.Extension = "201";
    seg.MeetmeRoom = "100";
    seg.MeetmeUserNum = "2";
    seg.Type = "Phone";
    seg.Trying = "Mobile";
    seg.ReqID = "r<1>";
    seg.State = "Up";
    seg.stageCount = 3;
    seg.startTime = system_clock::now();
    EXPECT_EQ(seg.MarshalJSON(),
              R"({"Extension":"201","MeetmeRoom":"100","MeetmeUserNum":"2","Type":"Phone","Trying":"Mobile",)"
              R"("ReqID":"r\u003c1\u003e","State":"Up","Channel":""})");

    seg.Channel = MakeChannel("SIP/201-00000001");
    seg.local1 = MakeChannel("Local/201@x-1;1");  // the Local halves are not written
    EXPECT_NE(seg.MarshalJSON().find(R"("State":"Up","Channel":"SIP/201-00000001"})"), std::string::npos)
        << seg.MarshalJSON();
}

TEST(SegmentTest, IsUpNeedsARealChannelThatIsNotDown) {
    struct Case {
        const char* channel;  // nullptr: no channel record
        const char* state;
        bool up;
    } cases[] = {
        {"Local/201@from-internal-00000001;2", "Up", false},
        {nullptr, "Up", false},
        {"SIP/201-00000001", "Down", false},
        {"SIP/201-00000001", "Ring", true},
        {"SIP/201-00000001", "Up", true},
        {"SIP/201-00000001", "OnHold", true},
    };
    for (const auto& c : cases) {
        KivoSegment seg;
        if (c.channel) seg.Channel = MakeChannel(c.channel);
        seg.State = c.state;
        EXPECT_EQ(seg.IsUp(), c.up) << (c.channel ? c.channel : "<none>") << " " << c.state;
    }
}

TEST(SegmentTest, CopyIsANewRecordSharingTheChannelRecords) {
    KivoSegment seg;
    seg.Extension = "201";
    seg.followmeCount = 2;
    seg.Channel = MakeChannel("SIP/201-1");
    seg.local2 = MakeChannel("Local/201@x-1;2");
    SegmentPtr copy = seg.Copy();
    EXPECT_NE(copy.get(), &seg);
    EXPECT_EQ(copy->Extension, "201");
    EXPECT_EQ(copy->followmeCount, 2);
    EXPECT_EQ(copy->Channel, seg.Channel);
    EXPECT_EQ(copy->local2, seg.local2);
    copy->Extension = "202";
    EXPECT_EQ(seg.Extension, "201");
}

TEST(SegmentTest, AnswerTimeRuleSetsOnFirstUpKeepsItAndResetsWhenNotUp) {
    const TimePoint t1 = sys_days{2024y / 1 / 1};
    const TimePoint t2 = t1 + 10s;
    const TimePoint t3 = t1 + 20s;
    KivoSegment seg;
    seg.State = "Ringing";
    seg.ApplyAnswerTimeRule(t1);
    EXPECT_EQ(seg.startTime, t1);
    EXPECT_EQ(seg.answerTime, kNotAnswered);
    EXPECT_FALSE(seg.IsAnswered());

    seg.State = "Up";
    seg.ApplyAnswerTimeRule(t2);
    EXPECT_EQ(seg.startTime, t1);
    EXPECT_EQ(seg.answerTime, t2);

    seg.ApplyAnswerTimeRule(t3);
    EXPECT_EQ(seg.answerTime, t2);

    seg.State = "OnHold";
    seg.ApplyAnswerTimeRule(t3);
    EXPECT_EQ(seg.answerTime, kNotAnswered);
}

TEST(SegmentTest, RecordStateTimesNeverClearsAnAnswer) {
    const TimePoint t1 = sys_days{2024y / 1 / 1};
    KivoSegment seg;
    seg.State = "Down";
    seg.RecordStateTimes(t1);
    EXPECT_EQ(seg.startTime, t1);
    EXPECT_FALSE(seg.answerTime.has_value());

    seg.State = "Up";
    seg.RecordStateTimes(t1 + 5s);
    EXPECT_EQ(seg.answerTime, t1 + 5s);

    seg.State = "Down";
    seg.RecordStateTimes(t1 + 9s);
    EXPECT_EQ(seg.answerTime, t1 + 5s);
}

}  // namespace
}  // namespace quodex::model
