// The summary over the real call model: news that moves no channel (a call switch's Trying, an
// originate's outcome, an answer, a call gone) still reaches browsers at the next tick, and the
// answer clock alone sends nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activecalls/model/call_model.hpp"
#include "activecalls/model/model_reader.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "configs/settings.hpp"

namespace quodex::updates {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> TakeSummaries(UpdateQueue& q) {
    std::vector<std::string> out;
    while (auto m = q.TryPop()) out.push_back(**m);
    return out;
}

class SummaryOverModel : public ::testing::Test {
  protected:
    // 201 (SIP/201-1) calls 202, whose leg is still a quick-dial placeholder without a channel.
    void SetUp() override {
        auto channel = std::make_shared<model::Channel>(
            model::Channel{{"Channel", std::string("SIP/201-1")}, {"callid", std::string("1.1")}, {"update", 1LL}});
        m.CurrentChannels.Append(channel);
        caller = m.segments.CreateExtenSegment("201");
        caller->Type = "Phone";
        caller->State = "Up";
        caller->Channel = channel;
        callee = m.segments.CreateExtenSegment("202");
        callee->Type = "QuickDial";
        callee->State = "Down";
        ASSERT_FALSE(m.calls.CreateNewCall(caller, callee));
        q = pub.Subscribe({});
        Tick();
        ASSERT_EQ(TakeSummaries(*q.summary).size(), 1u) << "the first channel";
    }

    void Tick() { pub.SendSummaryMessage(); }

    model::CallModel m;
    model::CallModelReader reader{m};
    UpdatePublisher pub{m.lock, reader, {}};
    EndpointQueues q;
    model::SegmentPtr caller, callee;
};

TEST_F(SummaryOverModel, ChangesWithoutAChannelEventAreSentOnce) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* shown;  // a piece of the summary that shows the change
    } cases[] = {
        {"a call switch marks the caller Trying", [&] { caller->Trying = "Mobile"; }, R"("Trying":"Mobile")"},
        {"the switch failed: Trying cleared", [&] { caller->Trying.clear(); }, R"("Trying":"","ReqID")"},
        {"the originate answered: the placeholder is an application",
         [&] {
             callee->Type = "Application";
             callee->State = "Up";
         },
         R"("Type":"Application")"},
        {"the answer is recorded", [&] { m.calls[0].answerTime = std::chrono::system_clock::now() - 100s; },
         R"("AnswerTime":10)"},
        {"the call is gone", [&] { (void)m.calls.Delete(0); }, R"("Calls":[]})"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(m.lock);
            c.change();
        }
        Tick();
        auto got = TakeSummaries(*q.summary);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_NE(got[0].find(c.shown), std::string::npos) << c.name << ": " << got[0];
        Tick();
        EXPECT_TRUE(TakeSummaries(*q.summary).empty()) << c.name << ": sent again without news";
    }
}

TEST_F(SummaryOverModel, TheAnswerClockAloneSendsNothing) {
    {
        std::lock_guard lock(m.lock);
        m.calls[0].answerTime = std::chrono::system_clock::now() - 100s;
    }
    Tick();
    ASSERT_EQ(TakeSummaries(*q.summary).size(), 1u);
    // Past the next whole second the call list reads one second more; that is no news.
    std::this_thread::sleep_for(1100ms);
    Tick();
    EXPECT_TRUE(TakeSummaries(*q.summary).empty());
}

}  // namespace
}  // namespace quodex::updates
