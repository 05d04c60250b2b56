/*
 * Replays recorded and hand-written exchanges through the dispatcher and checks what they leave
 * behind. Scenario files carry their own checkpoints, which ScenarioRunner evaluates; captures
 * have none, so after the last message their final model is searched for contradictions by
 * Inconsistencies. Both helpers are tested here as well, by giving them input that must be
 * reported, because a checker that finds nothing would let each replay pass.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/scenario.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quodex::scenarios {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------------------------------------------
// Every scenario file.

class Scenario : public ::testing::TestWithParam<fs::path> {};

// Has no expectation of its own: Run reports each checkpoint that does not hold as a test failure.
TEST_P(Scenario, Replays) {
    quodex::testing::LogCapture quiet;  // the dispatcher logs every error it reports
    ScenarioRunner(GetParam()).Run();
}

// FileTestName supplies the last part of each test's name, so a single file can be picked with a
// filter; GoogleTest needs these names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Files, Scenario,
                         ::testing::ValuesIn(scenarios::ScenarioFiles()),
                         scenarios::FileTestName);

TEST(ScenarioFiles, ThereAreScenarios) {
    // If files were not found, there would simply be fewer replays and nothing else to show it,
    // hence a lower limit.
    EXPECT_GE(scenarios::ScenarioFiles().size(), 7u);
}

// ------------------------------------------------------------------------------------------------
// The runner's own pieces.

TEST(ScenarioRunner, MinifyKeepsStringsAsTheyAre) {
    // The escaped quote must not end the string: if it did, the blank before z would count as
    // outside and be dropped.
    EXPECT_EQ(Minify("[ {\"a b\" : \"x  y\\\" z\" ,\n \"n\": 0 } ]"), R"([{"a b":"x  y\" z","n":0}])");
}

TEST(ScenarioRunner, OneLineJoinsTheHeaders) {
    EXPECT_EQ(OneLine("Action: Hangup\r\nChannel: SIP/1\r\n\r\n"), "Action: Hangup | Channel: SIP/1");
}

TEST(ScenarioRunner, CheckpointsThatDoNotHoldFail) {
    quodex::testing::TempDir dir;
    // Each of the four directives is wrong on purpose: the event creates a call, sends no Hangup,
    // and leaves one channel instead of two, and @bogus does not exist. Run must carry on after a
    // failed checkpoint for all four to be reported.
    auto file = dir.Write("wrong.scn",
                          "Event: Newchannel\nChannel: SIP/201-1\nCallerIDNum: 201\nChannelStateDesc: Ring\n"
                          "Exten: 500\n\n"
                          "@calls null\n"
                          "@actions\nAction: Hangup | Channel: SIP/201-1\n@end\n"
                          "@counts channels=2\n"
                          "@bogus\n");
    quodex::testing::LogCapture quiet;
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        ScenarioRunner(file).Run();
    }
    // Stands outside the inner block, because while the reporter lives this thread's failures go
    // into the array and would not fail the test.
    ASSERT_EQ(failures.size(), 4);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("call list differs"),
              std::string::npos);
    EXPECT_EQ(failures.GetTestPartResult(0).line_number(), 7);
    EXPECT_NE(std::string(failures.GetTestPartResult(1).message()).find("AMI actions"), std::string::npos);
    EXPECT_NE(std::string(failures.GetTestPartResult(2).message()).find("channels is 1"), std::string::npos);
    EXPECT_NE(std::string(failures.GetTestPartResult(3).message()).find("unknown directive"),
              std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// Every real capture replays through the whole dispatcher and leaves a model that holds together.

// What the model must never show, whatever the exchange sent.
std::vector<std::string> Inconsistencies(model::CallModel& m) {
    std::vector<std::string> out;
    auto in_list = [&](const model::SegmentPtr& s) { return m.segments.FindSegment(s).ok(); };
    // A channel is live only while it is in CurrentChannels; a leg may still point to one that has
    // been removed, so a non-null pointer is not enough.
    auto live = [&](const model::ChannelPtr& ch) {
        if (!ch) return false;
        for (const auto& c : m.CurrentChannels)
            if (c == ch) return true;
        return false;
    };
    std::set<const model::KivoSegment*> used;
    for (const auto& call : m.calls) {
        // Empty legs are normal and skipped. The others are noted in `used`, even when they are
        // missing from the segment list, so that the second loop can tell which segments belong to
        // a call.
        for (const auto* seg : {&call.CallingParty, &call.CalledParty, &call.switch1, &call.switch2}) {
            if (!*seg) continue;
            used.insert(seg->get());
            if (!in_list(*seg)) out.push_back("call " + call.ID + " has a leg outside the segment list");
        }
        // One live party is enough, since the other may be an extension or application without a
        // channel. The switch legs do not count here.
        bool any_live = (call.CallingParty && live(call.CallingParty->Channel)) ||
                        (call.CalledParty && live(call.CalledParty->Channel));
        if (!any_live) out.push_back("call " + call.ID + " has no party with a live channel");
    }
    for (const auto& seg : m.segments) {
        // Legs of a call were judged with their call above. A segment without a call is accepted
        // as long as its channel or one of its two local channels is live.
        if (used.count(seg.get())) continue;
        if (!live(seg->Channel) && !live(seg->local1) && !live(seg->local2))
            out.push_back("segment " + seg->MarshalJSON() + " belongs to no call and its channels are gone");
    }
    return out;
}

// The check itself finds what it is meant to find.
TEST(CaptureCheck, FindsLeftoverLegsAndCallsWithoutChannels) {
    quodex::testing::LogCapture quiet;
    ScenarioWorld world;
    model::CallModel& m = world.model();
    EXPECT_EQ(Inconsistencies(m), std::vector<std::string>{});
    world.Process(
        "Event: Newchannel\r\nChannel: SIP/201-1\r\nCallerIDNum: 201\r\nChannelStateDesc: Up\r\n"
        "Exten: 500\r\n\r\n");
    ASSERT_EQ(m.calls.size(), 1u);
    EXPECT_EQ(Inconsistencies(m), std::vector<std::string>{}) << "a live call and its application leg";

    // This segment is in the list but has no channel and no call, so exactly one entry is
    // expected.
    model::SegmentPtr stray = m.segments.CreateExtenSegment("600");
    auto found = Inconsistencies(m);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("belongs to no call"), std::string::npos) << found[0];

    // DeleteSegment returns an error, so false means success. Removing the stray first keeps its
    // entry out of the next count.
    ASSERT_FALSE(m.segments.DeleteSegment(stray));
    // Takes away the call's only live channel. The caller's segment is not reported a second time,
    // because the call still uses it.
    m.calls[0].CallingParty->Channel = nullptr;
    found = Inconsistencies(m);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("no party with a live channel"), std::string::npos) << found[0];

    // The call keeps its pointer to the deleted leg, which adds a second entry to the one about
    // the missing live channel.
    ASSERT_FALSE(m.segments.DeleteSegment(m.calls[0].CalledParty));
    EXPECT_EQ(Inconsistencies(m).size(), 2u) << "and a leg outside the segment list";
}

class Capture : public ::testing::TestWithParam<fs::path> {};

TEST_P(Capture, ReplaysIntoAConsistentModel) {
    quodex::testing::LogCapture quiet;
    ScenarioWorld world;
    // Stops before the replay if the world could not be set up, so the later checks never judge an
    // unusable model.
    ASSERT_TRUE(world.ok()) << world.setup_error();
    for (const auto& message : FrameCapture(quodex::testing::ReadFile(GetParam()))) {
        world.Process(message);
        world.Drain();
    }
    // Looks at the state after the last message only; passing contradictions between two messages
    // are not noticed.
    EXPECT_EQ(Inconsistencies(world.model()), std::vector<std::string>{});
    // Entries left in either table also fail the test, so a capture has to run on until both are
    // empty again.
    EXPECT_TRUE(world.model().call_switches.Entries().empty());
    EXPECT_TRUE(world.model().quick_dials.Entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Traces, Capture,
                         ::testing::ValuesIn(scenarios::CaptureFiles()), scenarios::FileTestName);

}  // namespace
}  // namespace quodex::scenarios
