/*
 * Checks periodic running from the bare arithmetic up to published messages. The choice of the
 * next tick is tested with made-up times, then real tickers show what happens on an overrun and on
 * Stop. The last tests start the periodic tasks over a fake model: a tick makes the publisher read
 * the model under its lock and put a message into a queue, which the test thread pops. Where the
 * test thread waits for ticks or messages to arrive, it gives up after 10 seconds.
 */
#include "activecalls/updates/ticker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "activecalls/updates/periodic_updates.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "configs/settings.hpp"
#include "fake_model.hpp"

namespace quodex::updates {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

// The result is the latest grid point not after the end of the run, but at least one interval past
// t0. With 10 ms, ending at 3 gives 10, 14 gives 10 and 47 gives 40, so the ticks at 10, 20 and 30
// are dropped.
TEST(Ticker, NextTickDropsAllButOneMissedTick) {
    const Clock::time_point t0{};
    const Clock::duration iv = 10ms;
    struct Case {
        const char* name;
        Clock::duration finished;  // after the tick due at t0
        Clock::duration want;
    } cases[] = {
        {"short run: the next tick on the grid", 3ms, 10ms},
        {"run ended exactly on the next tick: it runs at once", 10ms, 10ms},
        {"one tick missed: it waits", 14ms, 10ms},
        {"many missed: only the latest waits", 47ms, 40ms},
        {"ended on a grid point", 50ms, 50ms},
    };
    for (const auto& c : cases) EXPECT_EQ(Ticker::NextTick(t0, t0 + c.finished, iv) - t0, c.want) << c.name;
}

// A run that overruns by many intervals is followed by one immediate run, not by a burst.
TEST(Ticker, OverrunIsFollowedByOneTickNotABurst) {
    constexpr auto kInterval = 20ms;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<Clock::time_point> starts;

    Ticker ticker(kInterval, [&] {
        std::unique_lock lock(mu);
        starts.push_back(Clock::now());
        cv.notify_all();
        // Only the first run blocks, and the wait gives up mu so that the test thread can get in.
        if (starts.size() == 1) cv.wait(lock, [&] { return release; });
    });
    Clock::time_point released;
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !starts.empty(); }));
    }
    // With 20 ms ticks this lets about 15 come due while the first run is stuck.
    std::this_thread::sleep_for(15 * kInterval);
    {
        std::lock_guard lock(mu);
        // Taken under mu before release is set, so no later run can have started earlier than this
        // time.
        released = Clock::now();
        release = true;
    }
    cv.notify_all();
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return starts.size() >= 4; }));
    }
    ticker.Stop();

    std::lock_guard lock(mu);
    // The waiting tick runs at once, and the next grid point may fall inside the same 20 ms, hence
    // one or two. A burst would bring about 15.
    int soon_after = 0;
    for (auto t : starts)
        if (t >= released && t < released + kInterval) ++soon_after;
    EXPECT_GE(soon_after, 1) << "the waiting tick runs at once";
    EXPECT_LE(soon_after, 2) << "missed ticks must be dropped";
}

TEST(Ticker, StopEndsTheTicksWithoutWaitingForTheInterval) {
    std::atomic<int> runs{0};
    Ticker idle(1h, [&] { ++runs; });
    // Stop has to cut the hour's wait short, a second Stop must do no harm, and no tick runs at
    // the start.
    idle.Stop();
    idle.Stop();
    EXPECT_EQ(runs, 0);

    Ticker busy(1ms, [&] { ++runs; });
    auto deadline = Clock::now() + 10s;
    while (runs < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    busy.Stop();
    // Read after Stop has returned; the 20 ms that follow would hold about 20 more ticks if the
    // thread were still going.
    int at_stop = runs;
    EXPECT_GE(at_stop, 3);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs, at_stop);
}

class PeriodicTest : public ::testing::Test {
  protected:
    // The lock comes first because the model and the publisher both keep using it, and members are
    // destroyed in reverse order.
    std::mutex model_lock;
    testing::FakeModel model{model_lock};
    UpdatePublisher pub{model_lock, model, [] { return false; }};
};

TEST_F(PeriodicTest, SummaryTaskPublishesOncePerChange) {
    auto q = pub.Subscribe({});
    // Ticks before Set find no channels and the list null, which sends nothing, so the first
    // message is the one with [].
    auto task = StartSummaryMessages(pub, 1ms);
    model.Set({1}, "[]");
    auto first = q.summary->PopFor(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, R"({"MessageType":"ChannelsSummary","Calls":[]})");
    EXPECT_EQ(q.summary->PopFor(50ms), std::nullopt) << "ticks without a change publish nothing";

    model.Set({2}, R"([{"ID":"1"}])");
    auto second = q.summary->PopFor(10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(**second, R"({"MessageType":"ChannelsSummary","Calls":[{"ID":"1"}]})");
    task->Stop();
    EXPECT_EQ(q.detailed->size(), 0u);
    EXPECT_EQ(model.unlocked_reads(), 0);
}

TEST_F(PeriodicTest, DetailedTaskPublishesWithoutChangesAndStopsWhileBlocked) {
    configs::WebsocketSettings switches;
    switches.EnableSummaryUpdates = false;
    auto q = pub.Subscribe(switches);
    model.Set({1}, "[]");
    auto task = StartDetailedMessages(pub, 1ms);
    // The model stays the same throughout, yet three messages arrive: this task does not ask for
    // news.
    for (int i = 0; i < 3; ++i) {
        auto m = q.detailed->PopFor(10s);
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(**m, R"({"MessageType":"ChannelsSummary","Calls":[]})");
    }
    // Nobody drains now: the task ends up waiting for room with the model lock held. Closing the
    // queue releases it so that it can be stopped.
    auto deadline = Clock::now() + 10s;
    while (q.detailed->size() < UpdateQueue::kCapacity && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(q.detailed->size(), UpdateQueue::kCapacity);
    q.detailed->Close();
    task->Stop();
    EXPECT_EQ(q.summary->size(), 0u);
    // Taking the lock shows that the blocked run let go of it on its way out.
    EXPECT_TRUE(model_lock.try_lock());
    model_lock.unlock();
    EXPECT_EQ(model.unlocked_reads(), 0);
}

}  // namespace
}  // namespace quodex::updates
