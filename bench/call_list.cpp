// The call list of 1,000 live calls as the clients get it: a whole build, a build after one call
// changed, a build when nothing changed, and the summary's 200 ms change check. Each figure is
// also measured for the way the list was made before calls kept their JSON pieces (every
// segment marshalled on every build and on every check; the list copied into the message).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activecalls/model/call_model.hpp"
#include "activecalls/model/model_reader.hpp"
#include "activecalls/updates/update_messages.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "util/json_writer.hpp"

using namespace quodex;
using model::TimePoint;

namespace {

// Also the modulus in ChangeOneCall and the divisor of the per-call memory figure, so it has to
// match the number of calls World makes.
constexpr int kCalls = 1000;

// "update" is the one integer among these values: OldTick reads it with GetInt, while "Channel"
// and "callid" are compared as text.
model::ChannelPtr NewChannel(const std::string& name, const std::string& id, const std::string& num) {
    auto now = std::chrono::system_clock::now();
    return std::make_shared<model::Channel>(model::Channel{
        {"Channel", name},
        {"callid", id},
        {"update", 3LL},
        {"ChannelState", std::string("6")},
        {"ChannelStateDesc", std::string("Up")},
        {"CallerIDNum", num},
        {"CallerIDName", std::string("Extension ") + num},
        {"ConnectedLineNum", std::string("0612345678")},
        {"ConnectedLineName", std::string("<unknown>")},
        {"Context", std::string("from-internal")},
        {"Exten", std::string("0612345678")},
        {"Priority", std::string("1")},
        {"Linkedid", id},
        {"AccountCode", std::string("")},
        {"Language", std::string("en")},
        {"startTime", now},
    });
}

// 1,000 answered calls between an extension and an outside number, each on two channels.
struct World {
    World() {
        for (int i = 0; i < kCalls; ++i) {
            std::string ext = std::to_string(1000 + i);
            // For i = 7 the caller's id ends in ".14" and the other channel's in ".141". The first
            // kind ends in an even digit and the second in 1, so no two of the 2,000 channels
            // share an id.
            std::string id = "1702890000." + std::to_string(2 * i);
            auto a = NewChannel("PJSIP/" + ext + "-0000" + std::to_string(i), id, ext);
            auto b = NewChannel("PJSIP/trunk-0001" + std::to_string(i), id + "1", "0612345678");
            m.CurrentChannels.Append(a);
            m.CurrentChannels.Append(b);
            auto calling = m.segments.CreateExtenSegment(ext);
            calling->Type = "Phone";
            calling->State = "Up";
            calling->Channel = a;
            auto called = m.segments.CreateExtenSegment("0612345678");
            called->Type = "Out";
            called->State = "Up";
            called->Channel = b;
            (void)m.calls.CreateNewCall(calling, called);
            // Picks the new call up as the last element, so it relies on CreateNewCall appending.
            m.calls[m.calls.size() - 1].answerTime = std::chrono::system_clock::now();
        }
    }
    // Declaration order matters: reader refers to m, and pub to m.lock and reader, so m is built
    // first and destroyed last.
    model::CallModel m;
    model::CallModelReader reader{m};
    updates::UpdatePublisher pub{m.lock, reader, {}};
};

// Built on the first call, which comes before a timed loop. One World serves all benchmarks, so
// States flipped by one are what the next starts from.
World& TheWorld() {
    static World w;
    return w;
}

// One call changes: its caller's State goes back and forth.
void ChangeOneCall(World& w, int& turn) {
    // The caller holds w.m.lock. Turns 0 to 999 touch each call once and turn 1000 is back at call
    // 0, so every turn writes a State that differs from the last.
    model::KivoSegment& seg = *w.m.calls[static_cast<std::size_t>(turn % kCalls)].CallingParty;
    seg.State = seg.State == "Up" ? "Ringing" : "Up";
    ++turn;
}

// ------------------------------------------------------------------------------------------------
// The way the list was made before: everything marshalled at every build and every check.

long long OldAnswerSeconds(const std::optional<TimePoint>& answer, TimePoint now) {
    if (!answer) return 0;
    // Cut to whole seconds: an answer 90.7 s ago gives 90. A negative time, as after a clock step,
    // or one at or over the limit becomes 0, the same as an unanswered call.
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now - *answer).count();
    return secs < 0 || secs >= model::kMaxAnswerSeconds ? 0 : secs;
}

std::string OldParty(const model::SegmentPtr& seg) {
    return seg ? seg->MarshalJSON() : std::string("null");
}

std::string OldCallsJson(const model::KivoCalls& calls) {
    std::string out;
    if (!calls.allocated()) return "null";
    // One clock reading for the whole list, so calls answered at the same moment cannot show
    // different seconds.
    TimePoint now = std::chrono::system_clock::now();
    out.push_back('[');
    bool first = true;
    for (const model::KivoCall& c : calls) {
        if (!first) out.push_back(',');
        first = false;
        json::ObjectWriter w(out);
        w.String("ID", c.ID)
            .Raw("CallingParty", OldParty(c.CallingParty))
            .Raw("CalledParty", OldParty(c.CalledParty))
            .Raw("AnswerTime", std::to_string(OldAnswerSeconds(c.answerTime, now)));
        w.Close();
    }
    out.push_back(']');
    return out;
}

// Keeps what the last check saw, counters for the channels and view for the calls; Changed reports
// whether either differs now. On a model with channels the first check returns true, since
// counters starts empty.
struct OldTick {
    std::vector<updates::ChannelMark> counters;
    std::optional<std::string> view;

    bool Changed(const model::CallModel& m) {
        std::vector<updates::ChannelMark> marks;
        marks.reserve(m.CurrentChannels.size());
        for (const auto& ch : m.CurrentChannels)
            marks.push_back({std::string(ch->Get("Channel")).append("\n").append(ch->Get("callid")), ch->GetInt("update")});
        bool changed = marks.size() != counters.size();
        // Unequal sizes skip the loop, which keeps i inside counters. A channel without an update
        // number is no change, and a missing former number counts as 0: none to 0 is no change,
        // none to 1 is.
        for (std::size_t i = 0; !changed && i < marks.size(); ++i)
            changed = marks[i].id != counters[i].id ||
                      (marks[i].update && *marks[i].update != counters[i].update.value_or(0));
        if (changed) counters = marks;
        std::string v = m.calls.allocated() ? "[" : "null";
        for (const model::KivoCall& call : m.calls) {
            v.append(call.ID).push_back('\n');
            v.append(OldParty(call.CallingParty)).push_back('\n');
            v.append(OldParty(call.CalledParty)).push_back('\n');
            // The raw answer time goes in, not the seconds since then, which would make an
            // answered call look changed every second.
            v.append(call.answerTime ? std::to_string(call.answerTime->time_since_epoch().count()) : "-")
                .push_back('\n');
        }
        // The first text is stored but not reported, as there is nothing to compare it with.
        if (!view || *view != v) {
            changed = changed || view.has_value();
            view = std::move(v);
        }
        return changed;
    }
};

// ------------------------------------------------------------------------------------------------

void BM_Summary_Before_AnyChange(benchmark::State& state) {
    World& w = TheWorld();
    int turn = 0;
    for (auto _ : state) {
        std::lock_guard lock(w.m.lock);
        ChangeOneCall(w, turn);
        benchmark::DoNotOptimize(updates::KivoChannelMessage(OldCallsJson(w.m.calls)));
    }
    // One list made after the loop stands for all of them. That is close, not exact: "Ringing" is
    // five letters longer than "Up", up to 5,000 bytes over 1,000 calls.
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(OldCallsJson(w.m.calls).size()));
}
BENCHMARK(BM_Summary_Before_AnyChange)->Unit(benchmark::kMicrosecond);

void BM_Summary_After_AllCallsChanged(benchmark::State& state) {
    World& w = TheWorld();
    {
        // What the kept pieces cost in memory, per call.
        std::lock_guard lock(w.m.lock);
        for (std::size_t i = 0; i < w.m.calls.size(); ++i) w.m.calls[i].piece_.reset();
        // Read with the old pieces gone and the list still empty, so the growth is the new pieces
        // plus the list's buffer; the latter, capacity and terminator, is taken off below.
        std::size_t heap = mallinfo2().uordblks;
        std::string list;
        w.m.calls.AppendJSON(list, std::chrono::system_clock::now());
        long long pieces = static_cast<long long>(mallinfo2().uordblks - heap - list.capacity() - 1);
        state.counters["piece_bytes_per_call"] = static_cast<double>(pieces) / kCalls;
    }
    for (auto _ : state) {
        {
            // The resets are timed too. The block ends before the publisher is called because it
            // was given this same mutex.
            std::lock_guard lock(w.m.lock);
            for (std::size_t i = 0; i < w.m.calls.size(); ++i) w.m.calls[i].piece_.reset();
        }
        benchmark::DoNotOptimize(w.pub.GetSummaryMessage());
    }
}
BENCHMARK(BM_Summary_After_AllCallsChanged)->Unit(benchmark::kMicrosecond);

void BM_Summary_After_OneCallChanged(benchmark::State& state) {
    World& w = TheWorld();
    int turn = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(w.m.lock);
            ChangeOneCall(w, turn);
        }
        benchmark::DoNotOptimize(w.pub.GetSummaryMessage());
    }
}
BENCHMARK(BM_Summary_After_OneCallChanged)->Unit(benchmark::kMicrosecond);

void BM_Summary_After_NothingChanged(benchmark::State& state) {
    World& w = TheWorld();
    for (auto _ : state) benchmark::DoNotOptimize(w.pub.GetSummaryMessage());
}
BENCHMARK(BM_Summary_After_NothingChanged)->Unit(benchmark::kMicrosecond);

// The 200 ms check whether a summary has news (no subscriber: the check alone).
void BM_Tick_Before_NothingChanged(benchmark::State& state) {
    World& w = TheWorld();
    OldTick tick;
    // Untimed first check: it compares 2,000 channels with none and leaves the baseline for the
    // loop.
    tick.Changed(w.m);
    for (auto _ : state) {
        std::lock_guard lock(w.m.lock);
        benchmark::DoNotOptimize(tick.Changed(w.m));
    }
}
BENCHMARK(BM_Tick_Before_NothingChanged)->Unit(benchmark::kMicrosecond);

void BM_Tick_Before_OneCallChanged(benchmark::State& state) {
    World& w = TheWorld();
    OldTick tick;
    tick.Changed(w.m);
    int turn = 0;
    for (auto _ : state) {
        std::lock_guard lock(w.m.lock);
        // The channels' update numbers stay as they are, so all marks compare equal and the change
        // shows only in the text of the calls.
        ChangeOneCall(w, turn);
        benchmark::DoNotOptimize(tick.Changed(w.m));
    }
}
BENCHMARK(BM_Tick_Before_OneCallChanged)->Unit(benchmark::kMicrosecond);

void BM_Tick_After_NothingChanged(benchmark::State& state) {
    World& w = TheWorld();
    // Takes up any change an earlier benchmark left, so the timed calls start with nothing new.
    w.pub.SendSummaryMessage();
    for (auto _ : state) w.pub.SendSummaryMessage();
}
BENCHMARK(BM_Tick_After_NothingChanged)->Unit(benchmark::kMicrosecond);

void BM_Tick_After_OneCallChanged(benchmark::State& state) {
    World& w = TheWorld();
    w.pub.SendSummaryMessage();
    int turn = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(w.m.lock);
            ChangeOneCall(w, turn);
        }
        w.pub.SendSummaryMessage();
    }
}
BENCHMARK(BM_Tick_After_OneCallChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
