// The segment and call lists under long runs of random changes: entries added and removed (by
// position and by record) until removed slots are reclaimed and the rest renumbered, records of
// entries replaced and told (Reindex) or renamed, copies and assignments of entries. After every
// change each lookup must give what the plain scan gives, so a slot that lost track of its entry,
// an index entry left behind that a lookup takes, or an entry an index misses shows at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "activecalls/model/calls.hpp"
#include "activecalls/model/channels.hpp"
#include "activecalls/model/segments.hpp"
#include "linear_lookups.hpp"
#include "model_fixture.hpp"

namespace quodex::model {
namespace {

using testing::MakeChannel;

// A small seeded generator: the same run every time.
struct Dice {
    unsigned seed;
    unsigned operator()(unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    }
};

template <class F, class T>
void ExpectSame(const std::string& what, const F& found, const linear::Hit<T>& want, int step) {
    ASSERT_EQ(found.ok(), want.index >= 0) << what << " at step " << step << ": " << found.err.text();
    ASSERT_EQ(found.index, want.index) << what << " at step " << step;
    ASSERT_EQ(found.value, want.value) << what << " at step " << step;
}

// The list's entries in order, walked and by position, are the same entries (`id` tells them).
template <class List, class Id>
void CheckWalkAndPositions(const List& list, int step, Id id) {
    std::size_t i = 0;
    for (const auto& entry : list) {
        ASSERT_LT(i, list.size()) << "step " << step;
        ASSERT_EQ(id(list[i++]), id(entry)) << "step " << step;
    }
    ASSERT_EQ(i, list.size()) << "step " << step;
}

class SegmentChurn : public ::testing::Test {
  protected:
    SegmentChurn() {
        // Few names, so that many segments share one; real and Local names; nameless records.
        for (int i = 0; i < 6; ++i) pool.push_back(MakeChannel("SIP/20" + std::to_string(i % 3) + "-000" + std::to_string(i)));
        for (int i = 0; i < 3; ++i) {
            pool.push_back(MakeChannel("Local/20" + std::to_string(i) + "@from-internal-1;1"));
            pool.push_back(MakeChannel("Local/20" + std::to_string(i) + "@from-internal-1;2"));
        }
        pool.push_back(std::make_shared<Channel>());
        pool.push_back(std::make_shared<Channel>());
        for (const ChannelPtr& ch : pool) channels.Append(ch);
    }

    ChannelPtr AnyRecord() {
        const unsigned pick = dice(static_cast<unsigned>(pool.size()) + 3);
        return pick < pool.size() ? pool[pick] : nullptr;
    }

    void CheckLookups(int step) {
        CheckWalkAndPositions(segments, step, [](const SegmentPtr& s) { return s.get(); });
        if (HasFatalFailure()) return;
        std::vector<ChannelPtr> probes = pool;
        probes.push_back(nullptr);
        for (const ChannelPtr& ch : pool) probes.push_back(std::make_shared<Channel>(*ch));  // deep-equal copies
        for (const ChannelPtr& r : probes) {
            const std::string tag = "(" + std::string(ChannelName(r)) + ")";
            ExpectSame("Find" + tag, segments.Find(r), linear::FindSegmentOf(segments, r), step);
            ExpectSame("FindLocal1 channel" + tag, segments.FindLocal1(r, nullptr, nullptr, channels),
                       linear::ScanLocal1(segments, r, nullptr), step);
            ExpectSame("FindLocal1 local1" + tag, segments.FindLocal1(nullptr, r, nullptr, channels),
                       linear::ScanLocal1(segments, nullptr, r), step);
            for (int at = 0; at < 3; ++at) {
                ChannelPtr args[3] = {nullptr, nullptr, nullptr};
                args[at] = r;
                auto got = segments.FindLocal2(args[0], args[1], args[2]);
                auto want = linear::FindLocal2(segments, args[0], args[1], args[2]);
                ASSERT_EQ(got.value, want.value) << "FindLocal2 argument " << at << tag << " at step " << step;
            }
        }
        for (const SegmentPtr& s : known)
            ExpectSame("FindSegment", segments.FindSegment(s), linear::FindSegment(segments, s), step);
        // A copy is another record, wherever the original is.
        if (!segments.empty()) {
            const SegmentPtr copy = segments[dice(static_cast<unsigned>(segments.size()))]->Copy();
            ASSERT_FALSE(segments.FindSegment(copy).ok()) << "step " << step;
        }
    }

    // Runs `steps` random changes: an addition with odds add/16, else one of the others.
    void Run(int steps, unsigned add) {
        for (int n = 0; n < steps; ++n, ++step) {
            const unsigned op = dice(16) < add || segments.empty() ? 0 : 1 + dice(6);
            if (op == 0) {
                SegmentPtr s = segments.CreateExtenSegment(std::to_string(step));
                s->Channel = AnyRecord();
                s->local1 = AnyRecord();
                s->local2 = dice(2) ? AnyRecord() : nullptr;
                segments.Reindex(s);
                known.push_back(s);
            } else if (op == 1) {
                ASSERT_FALSE(segments.Delete(static_cast<int>(dice(static_cast<unsigned>(segments.size())))));
            } else if (op == 2) {
                const SegmentPtr s = known[dice(static_cast<unsigned>(known.size()))];
                const bool listed = linear::FindSegment(segments, s).index >= 0;
                EXPECT_EQ(!segments.DeleteSegment(s), listed) << "step " << step;
            } else if (op == 3) {
                // Another record in one of the three places, told to the list.
                const SegmentPtr& s = segments[dice(static_cast<unsigned>(segments.size()))];
                ChannelPtr* place[] = {&s->Channel, &s->local1, &s->local2};
                *place[dice(3)] = AnyRecord();
                segments.Reindex(s);
            } else if (op == 4) {
                segments.Reindex(segments[dice(static_cast<unsigned>(segments.size()))]);  // nothing changed
            } else if (op == 5) {
                // A record takes another record's name, or its own back.
                const ChannelPtr& r = pool[dice(static_cast<unsigned>(pool.size()))];
                r->Set("Channel", std::string(ChannelName(pool[dice(static_cast<unsigned>(pool.size()))])));
            } else {
                // One listed segment takes the fields of another: it stays where it is.
                const SegmentPtr& to = segments[dice(static_cast<unsigned>(segments.size()))];
                const SegmentPtr& from = segments[dice(static_cast<unsigned>(segments.size()))];
                *to = *from;
                segments.Reindex(to);
            }
            CheckLookups(step);
            if (HasFatalFailure()) return;
        }
    }

    Dice dice{7};
    int step = 0;
    std::vector<ChannelPtr> pool;
    std::vector<SegmentPtr> known;  // every segment ever added, listed or not
    Channels channels;
    KivoSegments segments;
};

TEST_F(SegmentChurn, LookupsMatchTheScansThroughGrowthRemovalAndRenumbering) {
    Run(600, 6);  // grows to a few dozen segments
    Run(400, 2);  // mostly removals: the removed slots are reclaimed and the rest renumbered
    Run(600, 5);
    EXPECT_GT(known.size(), 200u);
}

class CallChurn : public ::testing::Test {
  protected:
    CallChurn() {
        for (int i = 0; i < 40; ++i) {
            pool.push_back(std::make_shared<KivoSegment>());
            pool.back()->ReqID = i % 4 ? "" : "req-" + std::to_string(i % 12);  // some ids shared
        }
    }

    SegmentPtr AnyParty() {
        const unsigned pick = dice(static_cast<unsigned>(pool.size()) + 2);
        return pick < pool.size() ? pool[pick] : nullptr;
    }

    void CheckLookups(int step) {
        CheckWalkAndPositions(calls, step, [](const KivoCall& c) { return &c; });
        if (HasFatalFailure()) return;

        std::vector<SegmentPtr> probes = pool;
        probes.push_back(nullptr);
        for (const SegmentPtr& s : probes) {
            const auto want = linear::FindCall(calls, s);
            const auto found = calls.Find(s);
            ASSERT_EQ(found.index, want.index) << "Find at step " << step << ": " << found.err.text();
            ASSERT_EQ(calls.FindIndex(s), want.index) << "step " << step;
            ASSERT_EQ(calls.FindEntry(s), want.value) << "step " << step;
            if (want.value) {
                ASSERT_EQ(found.value.ID, want.value->ID) << "step " << step;
            }
        }
        std::vector<std::string> ids = {"", "absent", "req-0", "req-4", "req-8"};
        for (const KivoCall& c : calls) ids.push_back(c.ID);
        for (const std::string& id : ids) {
            const auto want = linear::FindCallID(calls, id);
            const auto found = calls.FindID(id);
            ASSERT_EQ(found.index, want.index) << "FindID(" << id << ") at step " << step;
            if (want.value) {
                ASSERT_EQ(found.value.CallingParty, want.value->CallingParty) << "step " << step;
            }
        }
    }

    // Runs `steps` random changes: a new call with odds add/16, else one of the others.
    void Run(int steps, unsigned add) {
        for (int n = 0; n < steps; ++n, ++step) {
            const unsigned op = dice(16) < add || calls.empty() ? 0 : 1 + dice(5);
            if (op == 0) {
                const SegmentPtr a = AnyParty(), b = AnyParty();
                const bool fresh = linear::FindCall(calls, a).index < 0 && linear::FindCall(calls, b).index < 0;
                ASSERT_EQ(!calls.CreateNewCall(a, b), fresh) << "step " << step;
            } else if (op == 1) {
                ASSERT_FALSE(calls.Delete(static_cast<int>(dice(static_cast<unsigned>(calls.size())))));
            } else if (op == 2) {
                // Another party, told to the list.
                const std::size_t at = dice(static_cast<unsigned>(calls.size()));
                (dice(2) ? calls[at].CallingParty : calls[at].CalledParty) = AnyParty();
                calls.Reindex(at);
            } else if (op == 3) {
                const std::size_t at = dice(static_cast<unsigned>(calls.size()));
                calls[at].ID = "req-" + std::to_string(dice(12));
                calls.Reindex(at);
            } else if (op == 4) {
                calls.Reindex(dice(static_cast<unsigned>(calls.size())));  // nothing changed
            } else {
                // One stored call takes the fields of another: both are then found, the first first.
                const std::size_t to = dice(static_cast<unsigned>(calls.size()));
                calls[to] = calls[dice(static_cast<unsigned>(calls.size()))];
                calls.Reindex(to);
            }
            CheckLookups(step);
            if (HasFatalFailure()) return;
        }
    }

    Dice dice{3};
    int step = 0;
    std::vector<SegmentPtr> pool;
    KivoCalls calls;
};

TEST_F(CallChurn, LookupsMatchTheScansThroughGrowthRemovalAndRenumbering) {
    Run(600, 8);
    Run(400, 2);
    Run(600, 7);
    EXPECT_TRUE(calls.allocated());
}

}  // namespace
}  // namespace quodex::model
