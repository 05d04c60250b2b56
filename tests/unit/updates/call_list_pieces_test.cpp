// The call list is put together from pieces each call keeps, and the summary's change check
// compares those pieces. Both must give exactly what a build from scratch gives: the list text,
// and a summary exactly when the whole list (less the answer clock) or a channel moved. Checked
// after each kind of change by hand, and after every step of every scenario and capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activecalls/model/call_model.hpp"
#include "activecalls/model/model_reader.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "configs/settings.hpp"
#include "support/log_capture.hpp"
#include "support/scenario.hpp"
#include "support/temp_dir.hpp"
#include "util/json_writer.hpp"

namespace quodex::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::TimePoint;

// ------------------------------------------------------------------------------------------------
// The list and the change check as they are computed without any piece kept between builds.

long long AnswerSeconds(const std::optional<TimePoint>& answer, TimePoint now) {
    // An unanswered call reads 0, and so does an answer in the future or one kMaxAnswerSeconds or
    // more ago. The cast drops the fraction, so an answer 5.9 seconds back reads 5.
    if (!answer) return 0;
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now - *answer).count();
    return secs < 0 || secs >= model::kMaxAnswerSeconds ? 0 : secs;
}

// An absent party becomes the JSON word null, which stays unquoted because the caller hands it to
// Raw.
std::string PartyFromScratch(const model::SegmentPtr& seg) {
    return seg ? seg->MarshalJSON() : "null";
}

std::string ListFromScratch(const model::KivoCalls& calls, TimePoint now) {
    // A list that is not allocated reads null, while an allocated one without calls falls through
    // to []; the two must stay apart.
    if (!calls.allocated()) return "null";
    std::string out = "[";
    for (const model::KivoCall& c : calls) {
        // The opening bracket makes the length 1, so anything longer means a call is already in
        // and a comma is due.
        if (out.size() > 1) out.push_back(',');
        json::ObjectWriter w(out);
        w.String("ID", c.ID)
            .Raw("CallingParty", PartyFromScratch(c.CallingParty))
            .Raw("CalledParty", PartyFromScratch(c.CalledParty))
            .Raw("AnswerTime", std::to_string(AnswerSeconds(c.answerTime, now)));
        w.Close();
    }
    return out + "]";
}

// Whether a summary has news: the channel marks as texts, the list as one text per look.
class ChangeCheckFromScratch {
  public:
    // A look compares with what earlier looks stored and then stores the new state, so it must run
    // once for each chance the publisher gets to send. Skipping one or looking twice would put the
    // two out of step.
    bool Changed(const model::CallModel& m) {
        // The channels are looked at first and without condition, so their marks are brought up to
        // date even when the list has changed as well.
        bool changed = ChannelsChanged(m);
        std::string view = m.calls.allocated() ? "[" : "null";
        for (const model::KivoCall& c : m.calls) {
            view += c.ID + "\n" + PartyFromScratch(c.CallingParty) + "\n" + PartyFromScratch(c.CalledParty) + "\n";
            // The moment of the answer goes in, not the seconds since, so a call merely growing
            // older leaves the text alone while a newly recorded answer changes it.
            view += c.answerTime ? std::to_string(c.answerTime->time_since_epoch().count()) : "-";
            view += "\n";
        }
        // The first look only sets the baseline: view_ is still empty when has_value is asked, so
        // a list by itself is no news then. Storing the text before asking would turn that first
        // look into news.
        if (!view_ || *view_ != view) {
            changed = changed || view_.has_value();
            view_ = view;
        }
        return changed;
    }

  private:
    // Marks are compared place by place, so two different channels trading places count as a
    // change. A null entry keeps its place as an empty mark.
    bool ChannelsChanged(const model::CallModel& m) {
        std::vector<ChannelMark> marks;
        for (const auto& ch : m.CurrentChannels) {
            if (!ch) marks.push_back({});
            else marks.push_back({std::string(ch->Get("Channel")).append("\n").append(ch->Get("callid")), ch->GetInt("update")});
        }
        bool changed = marks.size() != marks_.size();
        for (std::size_t i = 0; !changed && i < marks.size(); ++i) {
            // A missing counter is no change by itself. With 3 stored, a missing counter and
            // another 3 both pass, while 4 is a change.
            changed = marks[i].id != marks_[i].id ||
                      (marks[i].update && *marks[i].update != marks_[i].update.value_or(0));
        }
        // The stored marks move only on a change, so a counter that goes missing leaves the old 3
        // in place and its return as 3 is no news. If something else changes meanwhile, the
        // missing counter is stored as 0 and the returning 3 then counts.
        if (changed) {
            marks_ = marks;
            for (auto& mark : marks_) mark.update = mark.update.value_or(0);
        }
        return changed;
    }

    // Empty at the start, so a first look that finds channels is a change and one that finds none
    // is not.
    std::vector<ChannelMark> marks_;
    std::optional<std::string> view_;
};

// A publisher of its own over a model that changes between steps; each step compares the list
// and whether a summary goes out with the build from scratch. Only the first few differences
// are shown one by one.
class ListChecker {
  public:
    explicit ListChecker(model::CallModel& m) : m_(m), reader_(m), pub_(m.lock, reader_, {}) {
        // The subscription comes before any step, because a step learns from this queue whether a
        // summary went out.
        queues_ = pub_.Subscribe({});
    }

    // Compares the list first and the sending second, both against one state of the model. The
    // caller must not hold the model lock, and nothing may change the model until the step is
    // over.
    void Step(const std::string& where) {
        ++steps;
        bool news;
        {
            // The lock covers the reads in this block and is given up before SendSummaryMessage,
            // which takes it itself; keeping it would lock the same mutex twice from one thread.
            std::lock_guard lock(m_.lock);
            // One reading of the clock serves both builds, otherwise a second turning over between
            // them would show as a difference.
            TimePoint now = std::chrono::system_clock::now();
            std::string got;
            m_.calls.AppendJSON(got, now);
            std::string want = ListFromScratch(m_.calls, now);
            // The increment runs whenever the texts differ, so the count stays right after the
            // third message. List and summary mismatches share those three places.
            if (got != want && ++differences <= 3) ADD_FAILURE() << where << ": the list is\n" << got << "\nnot\n" << want;
            // Asked in each step, even when the list was wrong, so that this check remembers the
            // same states as the publisher.
            news = scratch_.Changed(m_);
        }
        pub_.SendSummaryMessage();
        // Emptying the queue keeps a leftover message from being counted for the next step.
        // Several messages in one step would still count as one.
        bool sent = false;
        while (queues_.summary->TryPop()) sent = true;
        summaries += sent ? 1 : 0;
        if (sent != news && ++differences <= 3)
            ADD_FAILURE() << where << ": a summary was " << (sent ? "" : "not ") << "sent";
    }

    int steps = 0;
    int summaries = 0;
    int differences = 0;

  private:
    model::CallModel& m_;
    // Declared ahead of pub_, which is built on it; members are initialised in the order of
    // declaration.
    model::CallModelReader reader_;
    UpdatePublisher pub_;
    EndpointQueues queues_;
    ChangeCheckFromScratch scratch_;
};

// ------------------------------------------------------------------------------------------------
// Each kind of change, on three calls; the middle one is the one that changes.

enum class Fate { kKept, kRebuilt, kAny };

class ThreeCalls {
  public:
    // Callers 200 to 202 are up on channels SIP/200-1 to SIP/202-1; the called legs 300 to 302 are
    // ringing, marked Trying and without a channel.
    ThreeCalls() {
        for (int i = 0; i < 3; ++i) {
            std::string n = std::to_string(i);
            // The same record goes into the model's channels and into the calling leg, so renaming
            // it touches both the channel marks and the call's text.
            auto ch = std::make_shared<model::Channel>(model::Channel{
                {"Channel", std::string("SIP/20" + n + "-1")}, {"callid", std::string("1." + n)}, {"update", 1LL}});
            m.CurrentChannels.Append(ch);
            auto calling = m.segments.CreateExtenSegment("20" + n);
            calling->Type = "Phone";
            calling->State = "Up";
            calling->Channel = ch;
            auto called = m.segments.CreateExtenSegment("30" + n);
            called->Type = "Out";
            called->State = "Ringing";
            called->Trying = "Mobile";
            // The result is false when the call was made. The new call then sits at place i, which
            // the next line relies on to name it.
            EXPECT_FALSE(m.calls.CreateNewCall(calling, called));
            m.calls[static_cast<std::size_t>(i)].ID = "call" + n;
            channels.push_back(ch);
        }
    }
    // Looked up by place each time, so once call1 is deleted this is call2.
    model::KivoCall& call() { return m.calls[1]; }
    model::KivoSegment& calling() { return *m.calls[1].CallingParty; }
    model::KivoSegment& called() { return *m.calls[1].CalledParty; }
    // The record the middle call started with, even after its leg has been given another one or
    // none.
    model::Channel& channel() { return *channels[1]; }

    // Held, so that a rebuilt piece cannot take the place of the one it replaced.
    std::map<std::string, std::shared_ptr<const model::CallPiece>> Pieces() {
        std::map<std::string, std::shared_ptr<const model::CallPiece>> out;
        for (const auto& c : m.calls) out[c.ID] = c.Piece();
        return out;
    }

    model::CallModel m;
    std::vector<model::ChannelPtr> channels;
};

// Each case gets a model of its own and is judged three ways: list and sending agree with the
// scratch build, the change brings one summary or none, and pointers tell whether a piece was kept
// or rebuilt.
TEST(CallListPieces, EachKindOfChangeShowsAndOnlyItsCallIsRebuilt) {
    struct Case {
        const char* name;
        std::function<void(ThreeCalls&)> change;
        Fate piece;   // what becomes of the changed call's piece
        bool news;    // whether the next tick sends a summary
        std::function<void(ThreeCalls&)> before = {};  // part of the starting point
    } cases[] = {
        {"Extension", [](ThreeCalls& w) { w.calling().Extension = "299"; }, Fate::kRebuilt, true},
        {"MeetmeRoom", [](ThreeCalls& w) { w.calling().MeetmeRoom = "800"; }, Fate::kRebuilt, true},
        {"MeetmeUserNum", [](ThreeCalls& w) { w.called().MeetmeUserNum = "2"; }, Fate::kRebuilt, true},
        {"Type", [](ThreeCalls& w) { w.called().Type = "Application"; }, Fate::kRebuilt, true},
        {"Trying cleared", [](ThreeCalls& w) { w.called().Trying.clear(); }, Fate::kRebuilt, true},
        {"ReqID", [](ThreeCalls& w) { w.calling().ReqID = std::string("req-1"); }, Fate::kRebuilt, true},
        {"State", [](ThreeCalls& w) { w.called().State = std::string_view("Up"); }, Fate::kRebuilt, true},
        {"a text set to what it is", [](ThreeCalls& w) { w.called().State = w.called().State.str(); },
         Fate::kKept, false},
        {"a text changed and changed back",
         [](ThreeCalls& w) {
             // The two changes cancel out, so no summary may go out; whether the piece was rebuilt
             // on the way is left open.
             w.calling().State = "Ringing";
             w.calling().State = "Up";
         },
         Fate::kAny, false},
        {"the channel renamed", [](ThreeCalls& w) { w.channel().Set("Channel", std::string("SIP/201-1<ZOMBIE>")); },
         Fate::kRebuilt, true},
        {"the channel renamed to its own name",
         [](ThreeCalls& w) { w.channel().Set("Channel", std::string("SIP/201-1")); }, Fate::kKept, false},
        {"the channel renamed and renamed back",
         [](ThreeCalls& w) {
             w.channel().Set("Channel", std::string("SIP/201-9"));
             w.channel().Set("Channel", std::string("SIP/201-1"));
         },
         Fate::kAny, false},
        {"the channel's name no text", [](ThreeCalls& w) { w.channel().Set("Channel", 7LL); }, Fate::kRebuilt, true},
        {"another channel record",
         [](ThreeCalls& w) {
             // The new record goes to the leg and not into CurrentChannels, so the channel marks
             // stay as they were and the news has to come from the list.
             w.calling().Channel = std::make_shared<model::Channel>(
                 model::Channel{{"Channel", std::string("SIP/201-2")}});
         },
         Fate::kRebuilt, true},
        // The piece follows the record, so it may be rebuilt; the list must not change.
        {"another record of the same name",
         [](ThreeCalls& w) { w.calling().Channel = std::make_shared<model::Channel>(w.channel()); }, Fate::kAny,
         false},
        {"the channel gone", [](ThreeCalls& w) { w.calling().Channel = nullptr; }, Fate::kRebuilt, true},
        {"a channel name that is escaped, renamed to its escaped form",
         [](ThreeCalls& w) { w.channel().Set("Channel", std::string(R"(SIP/\u003cx)")); }, Fate::kRebuilt, true,
         [](ThreeCalls& w) { w.channel().Set("Channel", std::string("SIP/<x")); }},
        {"a channel's name with a quote renamed to one with another",
         [](ThreeCalls& w) { w.channel().Set("Channel", std::string("SIP/\"b")); }, Fate::kRebuilt, true,
         [](ThreeCalls& w) { w.channel().Set("Channel", std::string("SIP/\"a")); }},
        {"the parties swapped", [](ThreeCalls& w) { std::swap(w.call().CallingParty, w.call().CalledParty); },
         Fate::kRebuilt, true},
        {"a party replaced by its copy", [](ThreeCalls& w) { w.call().CalledParty = w.called().Copy(); },
         Fate::kAny, false},
        {"a party changed through its copy's fields",
         [](ThreeCalls& w) {
             // The copy is changed before it takes the leg's place, so the stored leg itself never
             // sees an assignment. The call has to notice the new leg.
             auto copy = w.called().Copy();
             copy->State = "Up";
             w.call().CalledParty = copy;
         },
         Fate::kRebuilt, true},
        {"a party replaced by another leg made the same way on the same channel",
         [](ThreeCalls& w) {
             // This leg gets the same assignments in the same order and on the same record as the
             // one it replaces, so just the number it was created with, 209 instead of 201, tells
             // them apart.
             auto other = w.m.segments.CreateExtenSegment("209");
             other->Type = "Phone";
             other->State = "Up";
             other->Channel = w.channels[1];
             w.call().CallingParty = other;
         },
         Fate::kRebuilt, true},
        {"a party gone", [](ThreeCalls& w) { w.call().CalledParty = nullptr; }, Fate::kRebuilt, true},
        {"the ID", [](ThreeCalls& w) { w.call().ID = "call9"; }, Fate::kRebuilt, true},
        {"an ID that is escaped", [](ThreeCalls& w) { w.call().ID = "a<b"; }, Fate::kRebuilt, true},
        {"an invalid ID for another one that reads the same", [](ThreeCalls& w) { w.call().ID = "x\xfe"; },
         Fate::kRebuilt, true, [](ThreeCalls& w) { w.call().ID = "x\xff"; }},
        {"answered", [](ThreeCalls& w) { w.call().answerTime = std::chrono::system_clock::now() - 5s; },
         Fate::kKept, true},
        {"a channel counter raised", [](ThreeCalls& w) { w.channel().Inc(); }, Fate::kKept, true},
        {"the call removed", [](ThreeCalls& w) { ASSERT_FALSE(w.m.calls.Delete(1)); }, Fate::kAny, true},
        {"a call added",
         [](ThreeCalls& w) {
             // The fourth call joins the list, and the pieces of the first three must come through
             // as the same objects.
             ASSERT_FALSE(w.m.calls.CreateNewCall(w.m.segments.CreateExtenSegment("204"),
                                                  w.m.segments.CreateExtenSegment("304")));
         },
         Fate::kKept, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThreeCalls w;
        ListChecker check(w.m);
        // Runs ahead of the first step, so what it sets belongs to the baseline and is not taken
        // for the change.
        if (c.before) c.before(w);
        // The first step sees three channels where none were known and sends a summary; the second
        // has nothing to send. Only then is the count taken.
        check.Step("start");
        check.Step("nothing changed");
        int summaries_before = check.summaries;  // the first look at the channels is one
        auto before = w.Pieces();
        // Held by pointer and not looked up by ID later, since some cases change the ID and others
        // remove the call.
        auto changed_before = w.call().Piece();

        c.change(w);
        auto after = w.Pieces();
        check.Step("after the change");
        // A change that was sent must not be sent again, and one that was missed must not turn up
        // late.
        check.Step("once more");
        EXPECT_EQ(check.differences, 0);
        // The steps compare the publisher with the scratch check; this compares it with the
        // expectation written in the table, so a mistake common to both would still show.
        EXPECT_EQ(check.summaries - summaries_before, c.news ? 1 : 0);
        if (c.piece != Fate::kAny) {
            EXPECT_EQ(w.call().Piece() != changed_before, c.piece == Fate::kRebuilt);
        }
        // The neighbours must keep the very same objects. Equal text in a new piece would fail
        // here.
        for (const auto& id : {"call0", "call2"}) {
            EXPECT_EQ(after[id], before[id]) << id << " was rebuilt";
        }
    }
}

// A copied call shares the piece with its original, and changing the copy must part them without
// disturbing the stored call.
TEST(CallListPieces, ACallCopyServesTheSamePieceUntilItChanges) {
    ThreeCalls w;
    const model::CallPiece* stored = w.call().Piece().get();
    model::KivoCall copy = w.call();
    EXPECT_EQ(copy.Piece().get(), stored);
    // Only the copy's pointer moves; both calls still refer to the same legs, so the stored call
    // has no reason to rebuild.
    copy.CallingParty = copy.CalledParty;
    EXPECT_NE(copy.Piece().get(), stored);
    EXPECT_EQ(w.call().Piece().get(), stored) << "the stored call did not change";
}

// ------------------------------------------------------------------------------------------------
// Every step of every scenario and every capture.

class ScenarioSteps : public ::testing::TestWithParam<fs::path> {};

TEST_P(ScenarioSteps, ListAndSummariesAsFromScratch) {
    quodex::testing::LogCapture quiet;
    scenarios::ScenarioRunner runner(GetParam());
    std::unique_ptr<ListChecker> check;
    runner.AfterEachStep([&](scenarios::ScenarioWorld& world) {
        // The model is first at hand inside the callback, so the checker starts with the state
        // after step one and then lives through the whole run, keeping its memory between steps.
        if (!check) check = std::make_unique<ListChecker>(world.model());
        check->Step("step " + std::to_string(check->steps + 1));
    });
    runner.Run();
    // A scenario that never reached the callback has compared nothing and must not pass.
    ASSERT_TRUE(check);
    EXPECT_EQ(check->differences, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, ScenarioSteps,
                         ::testing::ValuesIn(scenarios::ScenarioFiles()), scenarios::FileTestName);

class CaptureSteps : public ::testing::TestWithParam<fs::path> {};

// One world and one checker serve the whole capture, so each message is judged on top of the state
// the earlier ones left.
TEST_P(CaptureSteps, ListAndSummariesAsFromScratch) {
    quodex::testing::LogCapture quiet;
    scenarios::ScenarioWorld world;
    ASSERT_TRUE(world.ok()) << world.setup_error();
    ListChecker check(world.model());
    for (const auto& message : scenarios::FrameCapture(quodex::testing::ReadFile(GetParam()))) {
        world.Process(message);
        world.Drain();
        check.Step("message " + std::to_string(check.steps + 1));
    }
    EXPECT_EQ(check.differences, 0);
}

INSTANTIATE_TEST_SUITE_P(Traces, CaptureSteps,
                         ::testing::ValuesIn(scenarios::CaptureFiles()), scenarios::FileTestName);

}  // namespace
}  // namespace quodex::updates
