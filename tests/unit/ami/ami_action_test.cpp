#include "activecalls/ami/ami_action.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "activecalls/actions/provisioning_actions.hpp"
#include "activecalls/actions/small_actions.hpp"
#include "activecalls/ami/command_queue.hpp"

namespace quodex::ami {
namespace {

TEST(AmiAction, TextForm) {
    struct Case {
        const char* name;
        AmiAction action;
        std::string want;
    } cases[] = {
        {"core status alone", AmiAction{{"Action", "CoreStatus"}}, "Action: CoreStatus\r\n\r\n"},
        {"headers follow in order", AmiAction{{"Channel", "SIP/1"}, {"Action", "Hangup"}, {"ActionID", "x"}},
         "Action: Hangup\r\nChannel: SIP/1\r\nActionID: x\r\n\r\n"},
        {"missing action key", AmiAction{{"Channel", "SIP/1"}}, "Action: \r\nChannel: SIP/1\r\n\r\n"},
        {"injected header is flattened",
         AmiAction{{"Action", "Hangup"}, {"Channel", "SIP/1\r\nAction: Originate\r\nExten: 900"}},
         "Action: Hangup\r\nChannel: SIP/1Action: OriginateExten: 900\r\n\r\n"},
        {"line breaks in names and the action", AmiAction{{"Action", "Ping\r\n"}, {"X-\nY", "v\r"}},
         "Action: Ping\r\nX-Y: v\r\n\r\n"},
        {"a second Action key smuggled by a name", AmiAction{{"Action", "Ping"}, {"Act\r\nion", "Originate"}},
         "Action: Ping\r\n\r\n"},
        {"line breaks in a row, first and last",
         AmiAction{{"Action", "\nGet\r\rvar\n"}, {"\rVariable", "\r\n\r\nA\n\nB\r"}, {"Empty\r\n", "\r\n"}},
         "Action: Getvar\r\nVariable: AB\r\nEmpty: \r\n\r\n"},
        {"the first of two Action keys", AmiAction{{"Action", "Ping"}, {"Action", "Originate"}, {"X", "y"}},
         "Action: Ping\r\nX: y\r\n\r\n"},
        {"set again in place", AmiAction{{"Action", "Ping"}, {"A", "1"}, {"B", "2"}}.Set("A", "3").Set("C", "4"),
         "Action: Ping\r\nA: 3\r\nB: 2\r\nC: 4\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.action.String(), c.want) << c.name;
}

TEST(AmiAction, InjectedValueStaysOneAction) {
    AmiAction a{{"Action", "Hangup"}, {"Channel", "SIP/1\r\n\r\nAction: Originate"}};
    std::string text = a.String();
    EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4);
    EXPECT_EQ(text.find("\r\nAction:"), std::string::npos);
}

std::vector<std::string> Drain(AmiCommandQueue& q) {
    std::vector<std::string> out;
    while (auto t = q.TryPop()) out.push_back(*t);
    return out;
}

TEST(SmallActions, QueuedTexts) {
    AmiCommandQueue q;
    actions::actionGetVar(q, "SIP/201-00000001", "MIXMONITOR_FILENAME");
    actions::actionCoreStatus(q);
    actions::actionCommand(q, "core show version");
    actions::actionMixMonitorStart(q, "SIP/201-00000001", "/var/spool/rec/x.wav");
    actions::actionMixMonitorStop(q, "SIP/201-00000001");
    actions::actionGetVar(q, "", "CALLFILENAME");
    actions::actionCommand(q, "mixmonitor stop SIP/1\r\nAction: Originate");
    actions::actionEmptyMobileConfig(q);
    actions::actionEmptyWebPhoneConfig(q);
    std::vector<std::string> want = {
        "Action: Getvar\r\nChannel: SIP/201-00000001\r\nVariable: MIXMONITOR_FILENAME\r\n"
        "ActionID: SIP/201-00000001\r\n\r\n",
        "Action: CoreStatus\r\n\r\n",
        "Action: Command\r\nCommand: core show version\r\n\r\n",
        "Action: Command\r\nCommand: mixmonitor start SIP/201-00000001 /var/spool/rec/x.wav,ba\r\n\r\n",
        "Action: Command\r\nCommand: mixmonitor stop SIP/201-00000001\r\n\r\n",
        "Action: Getvar\r\nChannel: \r\nVariable: CALLFILENAME\r\nActionID: \r\n\r\n",
        "Action: Command\r\nCommand: mixmonitor stop SIP/1Action: Originate\r\n\r\n",
        "Action: CreateConfig\r\nFilename: iax_kivo_mobile.conf\r\nActionID: Empty-Kivo-Mobile-Iax-Configuration\r\n\r\n",
        "Action: CreateConfig\r\nFilename: sip_kivo_webphone.conf\r\n"
        "ActionID: Empty-Kivo-WebPhone-SIP-Configuration\r\n\r\n",
    };
    EXPECT_EQ(Drain(q), want);
}

// The exchange refuses MixMonitor without a file name, so none is asked for.
TEST(SmallActions, MixMonitorStartNeedsAFileName) {
    AmiCommandQueue q;
    EXPECT_EQ(actions::actionMixMonitorStart(q, "SIP/201-00000001", "").text(),
              "(actionMixMonitorStart) no recording file for SIP/201-00000001");
    EXPECT_TRUE(Drain(q).empty());
    EXPECT_FALSE(actions::actionMixMonitorStart(q, "SIP/201-00000001", "x.wav"));
    EXPECT_EQ(Drain(q), std::vector<std::string>{"Action: Command\r\nCommand: mixmonitor start SIP/201-00000001 x.wav,ba\r\n\r\n"});
}

// Nobody ever waits for room: a full queue, or one whose connection died, refuses at once.
TEST(AmiCommandQueue, RefusesInsteadOfWaitingAndStartsCleanPerConnection) {
    AmiCommandQueue q(3);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(q.Push(std::to_string(i)));
    EXPECT_EQ(q.Push("3").text(), "(RunAMICommand) the exchange is not taking actions: the action was not sent");
    EXPECT_EQ(q.refused(), 1u);
    std::atomic<bool> stop{false};
    EXPECT_EQ(q.Pop(stop), "0");
    EXPECT_FALSE(q.Push("4")) << "room again once the writer took a text";

    EXPECT_EQ(q.Discard(), 3u) << "the dead connection's texts are dropped";
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.Push("5").text(), "(RunAMICommand) no connection to the exchange: the action was not sent");
    q.Accept();
    EXPECT_FALSE(q.Push("6"));
    EXPECT_EQ(q.Pop(stop), "6") << "the next connection gets only what came after it";

    stop = true;
    EXPECT_FALSE(q.Push("7"));
    EXPECT_EQ(q.Pop(stop), std::nullopt) << "a writer whose reader ended takes nothing more";
    EXPECT_EQ(q.size(), 1u);

    std::atomic<bool> stop2{false};
    std::optional<std::string> taken = "unset";
    AmiCommandQueue empty;
    std::thread writer([&] { taken = empty.Pop(stop2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop2 = true;
    empty.Wake();
    writer.join();
    EXPECT_EQ(taken, std::nullopt);
}

// The writer's batch: every queued text in order, one after the other, however the texts were
// taken before; the count says how many; a stopped writer takes nothing.
TEST(AmiCommandQueue, AWriterTakesEverythingQueuedInOneBatch) {
    AmiCommandQueue q(4);
    std::atomic<bool> stop{false};
    std::string batch = "what the last batch held";
    for (const char* text : {"Action: A\r\n\r\n", "", "Action: B\r\n\r\n"}) EXPECT_FALSE(q.Push(text));
    EXPECT_EQ(q.PopAll(batch, stop), 3u);
    EXPECT_EQ(batch, "Action: A\r\n\r\nAction: B\r\n\r\n");
    EXPECT_EQ(q.size(), 0u);

    for (const char* text : {"1", "22", "333", "4444"}) EXPECT_FALSE(q.Push(text));
    EXPECT_TRUE(q.Push("5")) << "four texts fill the queue";
    EXPECT_EQ(q.Pop(stop), "1");
    EXPECT_EQ(q.TryPop(), "22");
    EXPECT_FALSE(q.Push("55555"));
    EXPECT_EQ(q.PopAll(batch, stop), 3u);
    EXPECT_EQ(batch, "333444455555");
    EXPECT_EQ(q.TryPop(), std::nullopt);

    EXPECT_FALSE(q.Push("6"));
    EXPECT_EQ(q.Discard(), 1u);
    q.Accept();
    EXPECT_FALSE(q.Push("7"));
    EXPECT_EQ(q.PopAll(batch, stop), 1u);
    EXPECT_EQ(batch, "7") << "nothing of the discarded texts";

    EXPECT_FALSE(q.Push("8"));
    stop = true;
    EXPECT_EQ(q.PopAll(batch, stop), 0u);
    EXPECT_EQ(q.size(), 1u);
}

// True once `done` holds, false if it still does not after a long while (a writer that was never
// woken); the test then fails instead of hanging.
template <typename Done>
bool Eventually(Done done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// A writer thread as the link runs one: it takes every text of the queue and keeps it, and runs
// `on_take` after each. Stopped and joined when it goes out of scope.
class Writer {
  public:
    explicit Writer(AmiCommandQueue& q, std::function<void(const std::string&)> on_take = {})
        : q_(q), on_take_(std::move(on_take)), thread_([this] { Run(); }) {}
    ~Writer() {
        stop_ = true;
        q_.Close();
        thread_.join();
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return taken_.size();
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mu_);
        return taken_;
    }
    // It sleeps on the empty queue (false if it never does).
    bool Asleep() {
        return Eventually([&] { return q_.waiting() == 1; });
    }

  private:
    void Run() {
        while (auto text = q_.Pop(stop_)) {
            {
                std::lock_guard lock(mu_);
                taken_.push_back(*text);
            }
            if (on_take_) on_take_(*text);
        }
    }
    AmiCommandQueue& q_;
    std::function<void(const std::string&)> on_take_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> taken_;
    std::thread thread_;  // last: it starts once everything it uses is there
};

// A push wakes a writer only when one sleeps: the sleeping writer is woken by one push, and what is
// pushed while it is busy writing is all there when it comes back.
TEST(AmiCommandQueue, ASleepingWriterIsWokenAndABusyOneMissesNothing) {
    AmiCommandQueue q;
    std::atomic<bool> busy{false}, release{false};
    Writer writer(q, [&](const std::string& text) {
        if (text != "1") return;
        busy = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });

    ASSERT_TRUE(writer.Asleep()) << "the writer never waited on the empty queue";
    EXPECT_FALSE(q.Push("1"));
    ASSERT_TRUE(Eventually([&] { return busy.load(); })) << "one push did not wake the sleeping writer";
    EXPECT_EQ(q.waiting(), 0u) << "a busy writer is not waiting";
    for (const char* text : {"2", "3", "4"}) EXPECT_FALSE(q.Push(text));
    release = true;
    EXPECT_TRUE(Eventually([&] { return writer.count() == 4; })) << "texts pushed while the writer was busy";
    EXPECT_TRUE(writer.Asleep());
    EXPECT_FALSE(q.Push("5"));
    EXPECT_TRUE(Eventually([&] { return writer.count() == 5; })) << "the writer sleeps and wakes again";
    EXPECT_EQ(writer.taken(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

// The link's reader holds the wake-ups of its pushes while it works through one read: a sleeping
// writer gets everything with one wake-up when the reader flushes, while pushes from other
// threads, and a push that fills half the queue, still wake it at once.
TEST(AmiCommandQueue, HeldWakeUpsReachTheWriterAtTheFlush) {
    AmiCommandQueue q(8);
    Writer writer(q);

    ASSERT_TRUE(writer.Asleep()) << "the writer never waited on the empty queue";
    q.HoldWakes();
    for (const char* text : {"1", "2", "3"}) EXPECT_FALSE(q.Push(text));
    EXPECT_EQ(q.wakeups(), 0u) << "held pushes make no system call";
    EXPECT_EQ(q.waiting(), 1u);
    q.FlushWakes();
    EXPECT_TRUE(Eventually([&] { return writer.count() == 3; })) << "one flush hands over every held text";
    EXPECT_EQ(q.wakeups(), 1u);
    ASSERT_TRUE(writer.Asleep());
    q.FlushWakes();
    EXPECT_EQ(q.wakeups(), 1u) << "nothing waits: no wake-up";

    std::thread other([&] { EXPECT_FALSE(q.Push("4")); });
    other.join();
    EXPECT_TRUE(Eventually([&] { return writer.count() == 4; })) << "another thread's push is not held";
    EXPECT_EQ(q.wakeups(), 2u);

    ASSERT_TRUE(writer.Asleep());
    for (const char* text : {"5", "6", "7"}) EXPECT_FALSE(q.Push(text));
    EXPECT_EQ(q.wakeups(), 2u);
    EXPECT_FALSE(q.Push("8")) << "the fourth text fills half of the eight places";
    EXPECT_TRUE(Eventually([&] { return writer.count() == 8; })) << "a queue half full wakes the writer at once";
    EXPECT_EQ(q.wakeups(), 3u);

    ASSERT_TRUE(writer.Asleep());
    EXPECT_FALSE(q.Push("9"));
    q.ReleaseWakes();
    EXPECT_TRUE(Eventually([&] { return writer.count() == 9; })) << "releasing flushes";
    ASSERT_TRUE(writer.Asleep());
    EXPECT_FALSE(q.Push("10"));
    EXPECT_TRUE(Eventually([&] { return writer.count() == 10; })) << "after the release pushes wake at once";
    EXPECT_EQ(q.wakeups(), 5u);
    EXPECT_EQ(writer.taken(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

}  // namespace
}  // namespace quodex::ami
