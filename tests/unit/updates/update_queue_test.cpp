/*
 * Checks the bounded queue between publishers and a subscriber. Offer gives up at a mark of 8
 * messages, Push waits once 10 are queued, and the pop calls hand messages out in order. Tests
 * that need a blocked call run it through std::async and take a timeout of the future as proof
 * that it waits. Closing the queue and the waker callback have their own tests, and the last test
 * runs several producers against one consumer.
 */
#include "activecalls/updates/update_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quodex::updates {
namespace {

using namespace std::chrono_literals;

Message Text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

std::vector<std::string> Drain(UpdateQueue& q) {
    std::vector<std::string> out;
    while (auto m = q.TryPop()) out.push_back(**m);
    return out;
}

// The two limits are tried one after the other: eight offers succeed, the ninth is refused and
// leaves no trace, and two pushes then fill places 9 and 10.
TEST(UpdateQueue, OfferStopsAtTheFullMarkPushAtCapacity) {
    UpdateQueue q;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(q.Offer(Text(std::to_string(i)))) << i;
    EXPECT_TRUE(q.Full());
    EXPECT_FALSE(q.Offer(Text("dropped")));
    EXPECT_EQ(q.size(), 8u);
    // Kinds without a full rule still fit until the real capacity.
    EXPECT_TRUE(q.Push(Text("8")));
    EXPECT_TRUE(q.Push(Text("9")));
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_FALSE(q.Full());
    EXPECT_TRUE(q.Offer(Text("again")));
}

TEST(UpdateQueue, PushWaitsForRoomAndPopWaitsForAMessage) {
    UpdateQueue q;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.Push(Text(std::to_string(i))));
    // The capacity is taken, so this has to run on a second thread; on the test thread it would
    // block before the Pop that frees a place.
    auto pushed = std::async(std::launch::async, [&] { return q.Push(Text("10")); });
    EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout) << "an eleventh message must wait";
    // The oldest message leaves first. That frees one place, the waiting Push completes, and the
    // size returns to 10.
    EXPECT_EQ(**q.Pop(), "0");
    EXPECT_TRUE(pushed.get());
    EXPECT_EQ(q.size(), 10u);
    Drain(q);

    auto popped = std::async(std::launch::async, [&] { return q.Pop(); });
    EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
    q.Push(Text("late"));
    auto m = popped.get();
    ASSERT_TRUE(m);
    EXPECT_EQ(**m, "late");
    // A timed pop on an empty queue gives no message once its time is up.
    EXPECT_EQ(q.PopFor(10ms), std::nullopt);
}

TEST(UpdateQueue, CloseReleasesWaitersAndRefusesMessages) {
    UpdateQueue q;
    for (int i = 0; i < 10; ++i) q.Push(Text(std::to_string(i)));
    auto blocked = std::async(std::launch::async, [&] { return q.Push(Text("never")); });
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
    q.Close();
    // Close wakes the blocked Push, which reports false. Its message is not queued, so the drain
    // below finds 10 and not 11.
    EXPECT_FALSE(blocked.get());
    EXPECT_TRUE(q.closed());
    EXPECT_FALSE(q.Push(Text("x")));
    EXPECT_FALSE(q.Offer(Text("x")));
    // What was waiting is still handed out; after that the consumer is told to stop.
    EXPECT_EQ(Drain(q).size(), 10u);
    EXPECT_EQ(q.Pop(), std::nullopt);

    // The other side of Close: a consumer waiting on an empty queue is released with no value.
    UpdateQueue empty;
    auto consumer = std::async(std::launch::async, [&] { return empty.Pop(); });
    EXPECT_EQ(consumer.wait_for(20ms), std::future_status::timeout);
    empty.Close();
    EXPECT_EQ(consumer.get(), std::nullopt);
}

TEST(UpdateQueue, WakerRingsOncePerAcceptedMessage) {
    UpdateQueue q;
    // Queued before the waker is set and not rung for afterwards, yet it takes up a place. With
    // the seven offers that follow, the queue reaches the mark of 8.
    q.Push(Text("before the waker"));
    std::atomic<int> rings{0};
    q.SetWaker([&] { ++rings; });
    for (int i = 0; i < 7; ++i) q.Offer(Text("o"));
    EXPECT_EQ(rings, 7);
    // A refused offer does not ring. The Push after it is still below the capacity, is accepted,
    // and makes the eighth ring.
    EXPECT_FALSE(q.Offer(Text("refused")));
    q.Push(Text("p"));
    EXPECT_EQ(rings, 8);
    // A null function removes the waker; the count must then stay at 8.
    q.SetWaker(nullptr);
    q.TryPop();
    q.Push(Text("silent"));
    EXPECT_EQ(rings, 8);
}

// 4 * 500 = 2000 messages pass through 10 places, so the producers depend on the consumer making
// room.
TEST(UpdateQueue, ManyProducersOneConsumerLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    UpdateQueue q;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i) q.Push(Text(std::to_string(p) + ":" + std::to_string(i)));
        });
    }
    // Number expected next from each producer. Order is checked per producer only, since the
    // threads may interleave freely.
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kEach; ++n) {
        // The time limit turns a lost message into a failure instead of an endless wait.
        auto m = q.PopFor(10s);
        ASSERT_TRUE(m) << "lost after " << n;
        auto colon = (*m)->find(':');
        int p = std::stoi((*m)->substr(0, colon));
        int i = std::stoi((*m)->substr(colon + 1));
        EXPECT_EQ(i, next[p]) << "producer " << p << " out of order";
        next[p] = i + 1;
        EXPECT_LE(q.size(), UpdateQueue::kCapacity);
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace quodex::updates
