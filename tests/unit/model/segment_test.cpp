/*
 * Checks a single call segment and the optional time type it uses. The segment tests cover its
 * JSON text, when it counts as up, what a copy shares, and the two ways its start and answer times
 * follow its state. The last test runs the same operations on OptionalTime and on std::optional
 * and compares the results after each one. No list of segments or calls is involved; states are
 * set by hand.
 */
#include "activecalls/model/segment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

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
    // stageCount and startTime are set to show that they do not reach the JSON.
    seg.stageCount = 3;
    seg.startTime = system_clock::now();
    // Without a channel record the "Channel" member is still written, as an empty text.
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
        // A "Local/" channel is not up even in state "Up". For a real channel any state here but
        // "Down" counts, so "Ring" is up although nobody has answered.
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
    // Pointers are compared here: original and copy hold the same channel record, so a change to
    // that record shows in both.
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
    // The answer time is set, but to the mark for not answered. Code that asks only whether it has
    // a value would take this segment for answered; IsAnswered tells the difference.
    EXPECT_EQ(seg.answerTime, kNotAnswered);
    EXPECT_FALSE(seg.IsAnswered());

    seg.State = "Up";
    seg.ApplyAnswerTimeRule(t2);
    EXPECT_EQ(seg.startTime, t1);
    EXPECT_EQ(seg.answerTime, t2);

    // A second "Up" at t3 keeps t2, so a repeated event does not move the answer time.
    seg.ApplyAnswerTimeRule(t3);
    EXPECT_EQ(seg.answerTime, t2);

    // "OnHold" resets the answer time although IsUp still counts that state as up.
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
    // Unlike ApplyAnswerTimeRule, RecordStateTimes leaves the answer time unset here instead of
    // writing the mark for not answered.
    EXPECT_FALSE(seg.answerTime.has_value());

    seg.State = "Up";
    seg.RecordStateTimes(t1 + 5s);
    EXPECT_EQ(seg.answerTime, t1 + 5s);

    // Going down keeps the answer at t1 + 5s, where ApplyAnswerTimeRule would have reset it.
    seg.State = "Down";
    seg.RecordStateTimes(t1 + 9s);
    EXPECT_EQ(seg.answerTime, t1 + 5s);
}

// The model's optional times behave as std::optional<TimePoint> does for every operation the
// model uses, from every state: unset, the epoch (the not-answered mark), a real time, and the
// times right next to the one kept for "unset".
TEST(OptionalTimeTest, BehavesAsAnOptionalTime) {
    const TimePoint real = sys_days{2024y / 1 / 1} + 123456789ns;
    // The latest start leaves room for the step that adds a second.
    const std::optional<TimePoint> starts[] = {std::nullopt, kNotAnswered, real,
                                               TimePoint::min() + 1ns, TimePoint::max() - 1s};
    // Each step is written twice, once for either type, and both versions must do the same, or a
    // difference found below says nothing about OptionalTime.
    struct Step {
        const char* name;
        std::function<void(OptionalTime&)> mine;
        std::function<void(std::optional<TimePoint>&)> theirs;
    } steps[] = {
        {"nothing", [](OptionalTime&) {}, [](std::optional<TimePoint>&) {}},
        {"reset", [](OptionalTime& t) { t.reset(); }, [](std::optional<TimePoint>& t) { t.reset(); }},
        {"= nullopt", [](OptionalTime& t) { t = std::nullopt; }, [](std::optional<TimePoint>& t) { t = std::nullopt; }},
        {"= a time", [&](OptionalTime& t) { t = real + 1s; }, [&](std::optional<TimePoint>& t) { t = real + 1s; }},
        {"= the epoch", [](OptionalTime& t) { t = kNotAnswered; },
         [](std::optional<TimePoint>& t) { t = kNotAnswered; }},
        {"= an unset optional", [](OptionalTime& t) { t = std::optional<TimePoint>(); },
         [](std::optional<TimePoint>& t) { t = std::optional<TimePoint>(); }},
        {"= a set optional", [&](OptionalTime& t) { t = std::optional<TimePoint>(real); },
         [&](std::optional<TimePoint>& t) { t = std::optional<TimePoint>(real); }},
        {"* += 1s", [](OptionalTime& t) { if (t) *t += 1s; },
         [](std::optional<TimePoint>& t) { if (t) *t += 1s; }},
    };
    // Five starts and eight steps give 40 runs, each on fresh objects, so that no step sees what
    // another left behind.
    for (const auto& start : starts) {
        for (const Step& step : steps) {
            OptionalTime mine = start;
            std::optional<TimePoint> theirs = start;
            step.mine(mine);
            step.theirs(theirs);
            const std::string label = std::string(step.name) + " from " +
                                      (start ? std::to_string(start->time_since_epoch().count()) : "unset");
            // This one has to stop the test: the lines below read through both objects whenever
            // the std::optional is set.
            ASSERT_EQ(mine.has_value(), theirs.has_value()) << label;
            EXPECT_EQ(static_cast<bool>(mine), static_cast<bool>(theirs)) << label;
            // The fallback, an hour before the real time, is none of the values in play, so a set
            // time wrongly taken as unset would show up.
            EXPECT_EQ(mine.value_or(real - 1h), theirs.value_or(real - 1h)) << label;
            EXPECT_EQ(static_cast<std::optional<TimePoint>>(mine), theirs) << label;
            EXPECT_EQ(mine == std::nullopt, theirs == std::nullopt) << label;
            if (theirs) {
                EXPECT_EQ(*mine, *theirs) << label;
                EXPECT_EQ(mine->time_since_epoch(), theirs->time_since_epoch()) << label;
                EXPECT_EQ(mine.value(), theirs.value()) << label;
            } else {
                EXPECT_THROW((void)mine.value(), std::bad_optional_access) << label;
            }
            // Equality with a time and with another optional time, set or not.
            for (const auto& other : starts) {
                // Two unset times are equal, and an unset one differs from any set one, the epoch
                // included.
                EXPECT_EQ(mine == OptionalTime(other), theirs == other) << label;
                if (other) {
                    EXPECT_EQ(mine == *other, theirs == *other) << label;
                }
            }
        }
    }
    // There is no room for a separate flag, so "unset" has to be one of the time values
    // themselves, and that one value cannot be stored as a real time.
    static_assert(sizeof(OptionalTime) == sizeof(TimePoint));
}

}  // namespace
}  // namespace quodex::model
