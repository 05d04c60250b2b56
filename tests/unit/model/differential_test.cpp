// Every lookup of the indexed model against the plain scan it must agree with, after every AMI
// message and client request of every scenario and every capture: the same record at the same
// position, or a failure for both. Probes are every name, unique id, record, segment, call id and
// request id the model holds at that moment, copies of the records (a segment is found by a
// deep-equal record too), and some that are absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "linear_lookups.hpp"
#include "support/log_capture.hpp"
#include "support/scenario.hpp"
#include "support/temp_dir.hpp"

namespace quodex::model::testing {
namespace {

namespace fs = std::filesystem;

// Only ASCII letters change, the same range linear::EqualFold folds. The uppercased probes also
// show where case does count: "Local/1;2" becomes "LOCAL/1;2", which the FindChannel scan still
// matches by name but the FindLocal1 scan rejects on its prefix.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    return s;
}

// Gathers mismatches instead of stopping at the first, so one run shows the pattern of a
// divergence. An empty list is the verdict that index and scan agree.
class Differences {
  public:
    template <class F, class T>
    void Same(const std::string& what, const F& found, const linear::Hit<T>& want) {
        // The position must agree on failure too: a failed lookup has to report -1, as the scan
        // does.
        bool same = found.ok() == (want.index >= 0) && found.index == want.index;
        if constexpr (std::is_same_v<T, const KivoCall*>) {
            // The call lookups return the entry by value while the scan returns a pointer into the
            // list, so the two are matched on ID and both parties. With no match there is no scan
            // entry to read, and the value is left alone.
            if (same && want.value)
                same = found.value.ID == want.value->ID && found.value.CallingParty == want.value->CallingParty &&
                       found.value.CalledParty == want.value->CalledParty;
        } else {
            // Compared on failure as well, so a lookup that fails must also hand back a null
            // record.
            same = same && found.value == want.value;
        }
        if (!same)
            Add(what + ": index " + std::to_string(found.index) + " (" + found.err.text() + "), the scan " +
                std::to_string(want.index));
    }
    void Add(std::string text) {
        // Later texts are dropped once ten are held. The list stays non-empty, so the verdict
        // doesn't change.
        if (list.size() < 10) list.push_back(std::move(text));
    }
    std::vector<std::string> list;
};

// The lookups of `m` that disagree with the scans.
std::vector<std::string> Compare(CallModel& m) {
    // Held for the whole comparison, so that code changing the model under this lock can't get in
    // between an indexed lookup and its scan.
    std::lock_guard lock(m.lock);
    Differences d;
    const Channels& channels = m.CurrentChannels;

    // Positions both ways.
    {
        std::size_t i = 0;
        // The index moves on inside the comparison, which is why the text reports i - 1. After the
        // loop i is the number of entries walked, and that must equal size().
        for (const ChannelPtr& ch : channels)
            if (channels[i++] != ch) d.Add("channel at position " + std::to_string(i - 1));
        if (i != channels.size()) d.Add("channel count");
        i = 0;
        for (const SegmentPtr& s : m.segments)
            if (m.segments[i++] != s) d.Add("segment at position " + std::to_string(i - 1));
        if (i != m.segments.size()) d.Add("segment count");
        i = 0;
        for (const KivoCall& c : m.calls)
            if (&m.calls[i++] != &c) d.Add("call at position " + std::to_string(i - 1));
        if (i != m.calls.size()) d.Add("call count");
    }

    // Every record the model holds, a deep copy of each, a nameless one and none.
    std::vector<ChannelPtr> records(channels.begin(), channels.end());
    std::vector<SegmentPtr> segments(m.segments.begin(), m.segments.end());
    // Segments reachable only through a call are probed too. The segment list may not hold them,
    // and then both sides must fail.
    for (const KivoCall& c : m.calls)
        for (const SegmentPtr& s : {c.CallingParty, c.CalledParty, c.switch1, c.switch2})
            if (s) segments.push_back(s);
    for (const SegmentPtr& s : segments)
        for (const ChannelPtr& ch : {s->Channel, s->local1, s->local2})
            if (ch) records.push_back(ch);
    // The count is fixed first because the loop appends to the vector it reads; testing against
    // records.size() would never end.
    const std::size_t held = records.size();
    for (std::size_t i = 0; i < held; ++i) records.push_back(std::make_shared<Channel>(*records[i]));
    records.push_back(std::make_shared<Channel>());
    records.push_back(nullptr);

    // A set, since many records share names and each distinct one needs probing once.
    std::set<std::string> names = {"", "SIP/absent-probe", "Local/absent-probe;2"};
    for (const ChannelPtr& ch : records) {
        if (!ch) continue;
        std::string name(ch->Get("Channel"));
        names.insert({name, Upper(name), name + "<ZOMBIE>", std::string(ch->Get("callid"))});
        // Gives FindLocal1 a name whose partner exists: for a record "Local/200@x;1" the probe is
        // "Local/200@x;2", which must lead back to that record.
        if (name.ends_with(";1")) names.insert(name.substr(0, name.size() - 1) + "2");
    }
    for (const std::string& name : names) {
        d.Same("FindChannel(" + name + ")", channels.FindChannel(name), linear::FindChannel(channels, name));
        d.Same("FindLocal1(" + name + ")", channels.FindLocal1(name), linear::FindLocal1(channels, name));
    }

    for (const ChannelPtr& r : records) {
        const std::string tag = "(" + std::string(ChannelName(r)) + (r ? "" : "nil") + ")";
        d.Same("segments.Find" + tag, m.segments.Find(r), linear::FindSegmentOf(m.segments, r));
        // Each call passes one record and leaves the others null, so a wrong result in one way of
        // searching can't be hidden by a match in another.
        d.Same("segments.FindLocal1 channel" + tag, m.segments.FindLocal1(r, nullptr, nullptr, channels),
               linear::ScanLocal1(m.segments, r, nullptr));
        d.Same("segments.FindLocal1 local1" + tag, m.segments.FindLocal1(nullptr, r, nullptr, channels),
               linear::ScanLocal1(m.segments, nullptr, r));
        if (r) {
            // The scan for a local2 record takes two steps: find the channel whose name has ";1"
            // in place of ";2", then the segment holding that channel as local1. Without such a
            // partner, want keeps its default and the lookup must fail. A null record is left out
            // because its name is read here.
            auto partner = linear::FindLocal1(channels, r->Get("Channel"));
            linear::Hit<SegmentPtr> want;
            if (partner.value) want = linear::ScanLocal1(m.segments, nullptr, partner.value);
            d.Same("segments.FindLocal1 local2" + tag, m.segments.FindLocal1(nullptr, nullptr, r, channels), want);
        }
        for (int at = 0; at < 3; ++at) {
            ChannelPtr args[3] = {nullptr, nullptr, nullptr};
            args[at] = r;
            auto got = m.segments.FindLocal2(args[0], args[1], args[2]);
            auto want = linear::FindLocal2(m.segments, args[0], args[1], args[2]);
            // Only success and the record are compared for this lookup, not the position.
            if (got.ok() != (want.value != nullptr) || got.value != want.value)
                d.Add("segments.FindLocal2 argument " + std::to_string(at) + tag);
        }
    }

    segments.push_back(std::make_shared<KivoSegment>());
    // The null goes in only now, because the loop that collected channel records dereferences
    // every segment.
    segments.push_back(nullptr);
    std::set<std::string> ids = {"", "absent-probe-id"};
    for (const KivoCall& c : m.calls) ids.insert(c.ID);
    for (const SegmentPtr& s : segments) {
        // Request ids join the call ids here, so the FindID probes have to come after this loop.
        if (s) ids.insert(s->ReqID.str());
        d.Same("FindSegment", m.segments.FindSegment(s), linear::FindSegment(m.segments, s));
        auto want = linear::FindCall(m.calls, s);
        d.Same("calls.Find", m.calls.Find(s), want);
        const KivoCall* c = want.value;
        // Called through a const and a non-const list; both must return the address of the list's
        // own entry, not of a copy.
        if (std::as_const(m.calls).FindEntry(s) != c || m.calls.FindEntry(s) != c) d.Add("calls.FindEntry");
        if (m.calls.FindIndex(s) != want.index) d.Add("calls.FindIndex");
        // The party checks are held to the first call that has the segment in either place. If s
        // is the called party of call 0 and the calling party of call 2, c is call 0 and
        // IsCallingParty must be false.
        if (IsCallingParty(s, m.calls) != (c && c->CallingParty == s)) d.Add("IsCallingParty");
        if (IsCalledParty(s, m.calls) != (c && c->CalledParty == s)) d.Add("IsCalledParty");
        if (IsDialing(s, m.calls) !=
            (c && c->CallingParty == s && c->CalledParty && c->CalledParty->Type == "QuickDial"))
            d.Add("IsDialing");
    }
    for (const std::string& id : ids) d.Same("FindID(" + id + ")", m.calls.FindID(id), linear::FindCallID(m.calls, id));
    return d.list;
}

class DifferentialScenario : public ::testing::TestWithParam<fs::path> {};

TEST_P(DifferentialScenario, IndexedLookupsMatchTheScans) {
    quodex::testing::LogCapture quiet;
    scenarios::ScenarioRunner runner(GetParam());
    int step = 0;
    std::vector<std::string> first;
    runner.AfterEachStep([&](scenarios::ScenarioWorld& world) {
        ++step;
        // Steps after the first difference are still counted but no longer compared, so the report
        // shows where index and scan first parted.
        if (!first.empty()) return;
        first = Compare(world.model());
        if (!first.empty()) first.insert(first.begin(), "after step " + std::to_string(step));
    });
    runner.Run();
    // Without this, a scenario that ran no steps would pass with nothing compared.
    EXPECT_GT(step, 0);
    EXPECT_EQ(first, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Files, DifferentialScenario,
                         ::testing::ValuesIn(scenarios::ScenarioFiles()), scenarios::FileTestName);

class DifferentialCapture : public ::testing::TestWithParam<fs::path> {};

TEST_P(DifferentialCapture, IndexedLookupsMatchTheScans) {
    quodex::testing::LogCapture quiet;
    scenarios::ScenarioWorld world;
    ASSERT_TRUE(world.ok()) << world.setup_error();
    int step = 0;
    for (const auto& message : scenarios::FrameCapture(quodex::testing::ReadFile(GetParam()))) {
        world.Process(message);
        world.Drain();
        ++step;
        auto diffs = Compare(world.model());
        // Stops at the first message that leaves a difference and prints it, since later ones
        // would mostly repeat the same stale entry.
        ASSERT_EQ(diffs, std::vector<std::string>{}) << "after message " << step << ":\n" << message;
    }
}

INSTANTIATE_TEST_SUITE_P(Traces, DifferentialCapture,
                         ::testing::ValuesIn(scenarios::CaptureFiles()), scenarios::FileTestName);

// The comparison finds a stale index: a segment given another channel behind the list's back is
// still found under the old one by the index, and not by the scan.
TEST(DifferentialCheck, FindsAnIndexThatMissedAChange) {
    quodex::testing::LogCapture quiet;
    scenarios::ScenarioWorld world;
    ASSERT_TRUE(world.ok()) << world.setup_error();
    world.Process(
        "Event: Newchannel\r\nChannel: SIP/201-1\r\nCallerIDNum: 201\r\nChannelStateDesc: Up\r\n"
        "Exten: 500\r\n\r\n");
    CallModel& m = world.model();
    // The baseline must be clean, or the differences expected below could come from something
    // else.
    ASSERT_EQ(Compare(m), std::vector<std::string>{});
    ASSERT_EQ(m.calls.size(), 1u);

    SegmentPtr calling = m.calls[0].CallingParty;
    ChannelPtr was = calling->Channel;
    // Compare collects its probes from the segments themselves, so the new record is among them:
    // the scan finds the segment under it while the index hasn't been told.
    calling->Channel = std::make_shared<Channel>(Channel{{"Channel", "SIP/999-9"}});
    EXPECT_NE(Compare(m), std::vector<std::string>{}) << "the change was not told";
    m.segments.Reindex(calling);
    EXPECT_EQ(Compare(m), std::vector<std::string>{}) << "once told";

    // The same check for the call list. The new segment is reached through the call, so the scan
    // finds call 0 for it, and the index does so only after Reindex, which takes a position here
    // and a record for segments.
    m.calls[0].CalledParty = std::make_shared<KivoSegment>();
    EXPECT_NE(Compare(m), std::vector<std::string>{}) << "a new party not told";
    m.calls.Reindex(0);
    EXPECT_EQ(Compare(m), std::vector<std::string>{}) << "once told";
}

}  // namespace
}  // namespace quodex::model::testing
