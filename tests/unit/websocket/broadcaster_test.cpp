// Who gets which update: the connection registry and the two broadcast tasks, with recording
// connections in place of WebSocket sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "websocket/broadcaster.hpp"
#include "websocket/websocket_map.hpp"

namespace quodex::websocket {
namespace {

using namespace std::chrono_literals;

// Frames are written by the broadcaster while the test thread reads them, so both sides take the
// mutex. The shared pointer is stored rather than the text, which lets a test tell whether two
// connections got the same buffer.
class Recorder final : public clients::ClientConnection {
  public:
    void Write(updates::Message frame) override {
        std::lock_guard lock(mu_);
        frames_.push_back(frame);
    }
    // Returns a copy made under the lock, so the caller can index or loop over it while more
    // frames arrive.
    std::vector<updates::Message> frames() const {
        std::lock_guard lock(mu_);
        return frames_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<updates::Message> frames_;
};

// Six separate queues, one for each kind of update. They are all alike and empty, so their order
// here does not matter.
updates::EndpointQueues MakeQueues() {
    return {std::make_shared<updates::UpdateQueue>(), std::make_shared<updates::UpdateQueue>(),
            std::make_shared<updates::UpdateQueue>(), std::make_shared<updates::UpdateQueue>(),
            std::make_shared<updates::UpdateQueue>(), std::make_shared<updates::UpdateQueue>()};
}

// Each call makes a new buffer. Messages compare as pointers, so two with equal text are still
// different.
updates::Message Text(const std::string& s) { return std::make_shared<const std::string>(s); }

// Waits until `rec` holds `n` frames.
bool WaitFrames(const Recorder& rec, std::size_t n) {
    // Gives up after 400 sleeps of 5ms, about 2s. The final test is for exactly `n` frames, so one
    // too many fails as well.
    for (int i = 0; i < 400 && rec.frames().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return rec.frames().size() == n;
}

TEST(WebsocketMap, OwnerIdsCountEveryConnectionFromOne) {
    WebsocketMap map;
    EXPECT_EQ(map.NextOwner(), "p1");
    EXPECT_EQ(map.NextOwner(), "p2");
    auto a = std::make_shared<Recorder>();
    map.Insert("p1", a);
    map.InsertDebug("p2", a);
    EXPECT_TRUE(map.Contains("p1"));
    EXPECT_FALSE(map.Contains("p2")) << "debug consoles are not ordinary connections";
    // One Delete serves both kinds: "p2" is a debug console and "p1" an ordinary connection.
    map.Delete("p2");
    map.Delete("p1");
    map.Read([](const auto& conn, const auto& debug) {
        EXPECT_TRUE(conn.empty());
        EXPECT_TRUE(debug.empty());
    });
    // Numbers are not used again after a delete, so an old id cannot come to mean a new
    // connection.
    EXPECT_EQ(map.NextOwner(), "p3");
}

TEST(Broadcaster, EachKindReachesItsConnectionsSerialisedOnce) {
    WebsocketMap map;
    auto mobile = std::make_shared<Recorder>();
    auto browser = std::make_shared<Recorder>();
    auto console = std::make_shared<Recorder>();
    map.Insert("p1", mobile);
    map.Insert("p2", browser);
    map.InsertDebug("p3", console);
    auto queues = MakeQueues();
    // The predicate picks who gets the detailed list, here "p1" alone. Declared after the map and
    // the queues, the broadcaster is destroyed before them.
    Broadcaster broadcaster(queues, map, [](std::string_view owner) { return owner == "p1"; });

    auto summary = Text("summary");
    queues.summary->Push(summary);
    ASSERT_TRUE(WaitFrames(*console, 1));
    ASSERT_TRUE(WaitFrames(*mobile, 1));
    ASSERT_TRUE(WaitFrames(*browser, 1));
    // The very same buffer everywhere.
    EXPECT_EQ(mobile->frames()[0], summary);
    EXPECT_EQ(browser->frames()[0], summary);
    EXPECT_EQ(console->frames()[0], summary);

    auto detailed = Text("detailed");
    queues.detailed->Push(detailed);
    ASSERT_TRUE(WaitFrames(*mobile, 2));
    EXPECT_EQ(mobile->frames()[1], detailed);

    for (const auto& q : {queues.ami, queues.feedback, queues.error, queues.client_action}) q->Push(Text("debug only"));
    // One summary and four debug kinds make five frames.
    ASSERT_TRUE(WaitFrames(*console, 5));
    // A frame sent to the wrong connection might come late, so the counts below are checked only
    // after a pause.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(browser->frames().size(), 1u) << "browsers get summaries only";
    EXPECT_EQ(mobile->frames().size(), 2u) << "mobile clients get summaries and the detailed list";
    for (const auto& f : console->frames()) EXPECT_NE(f, detailed) << "consoles never get the detailed list";
}

TEST(Broadcaster, KeepsUpWithManyProducersAndConnectionsComingAndGoing) {
    WebsocketMap map;
    auto console = std::make_shared<Recorder>();
    map.InsertDebug("p0", console);
    auto queues = MakeQueues();
    constexpr int kPerQueue = 200;
    {
        // The inner block destroys the broadcaster before the last count, which then shows whether
        // stray frames came after the thousandth.
        Broadcaster broadcaster(queues, map, [](std::string_view) { return true; });
        std::atomic<bool> stop{false};
        std::thread churn([&] {
            // Starts at 1 so that the churn never touches the console's "p0". Entries come and go
            // while broadcasts run, and a recorder may be deleted just as a frame is on its way to
            // it.
            for (int i = 1; !stop; ++i) {
                std::string owner = "p" + std::to_string(i);
                map.Insert(owner, std::make_shared<Recorder>());
                map.Delete(owner);
            }
        });
        std::vector<std::thread> producers;
        // The detailed queue is left out because consoles do not get it; five queues of 200 frames
        // make 1000. The lambda copies the pointer, since `q` refers to a list that is gone once
        // the loop ends.
        for (const auto& q : {queues.ami, queues.summary, queues.feedback, queues.error, queues.client_action})
            producers.emplace_back([q] {
                for (int i = 0; i < kPerQueue; ++i) q->Push(Text(std::to_string(i)));
            });
        for (auto& p : producers) p.join();
        // An ASSERT would return with `churn` still joinable, and destroying a joinable
        // std::thread ends the program. Joining the producers first means the 2s limit covers
        // delivery only.
        EXPECT_TRUE(WaitFrames(*console, 5 * kPerQueue));
        stop = true;
        churn.join();
    }
    EXPECT_EQ(console->frames().size(), 5u * kPerQueue);
}

}  // namespace
}  // namespace quodex::websocket
