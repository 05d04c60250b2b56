/*
 * Drives one publisher over a fake model and looks at what lands in the six queues of its
 * subscribers. A test subscribes first, changes the model or sends a text, then drains the queues
 * and compares. The publisher compares the model with what it saw last, so the order of calls
 * inside a test matters. Queues fall into two groups: summary, AMI and client action messages are
 * dropped at a mark of 8, while feedback, error, debug and detailed messages wait once the queue
 * holds its full capacity. The model and the publisher share one mutex, which the fixture checks
 * after each test.
 */
#include "activecalls/updates/update_publisher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "activecalls/ami/ami_struct.hpp"
#include "configs/settings.hpp"
#include "fake_model.hpp"

namespace quodex::updates {
namespace {

using namespace std::chrono_literals;
using testing::FakeModel;

// The reports call the summary queue KivoUpdates and the AMI queue AmiMessages. The tests compare
// the whole text, so a changed name shows up here.
const std::string kSummaryFull = R"({"MessageType":"KivoError","Message":"KivoUpdates queue is full"})";
const std::string kAmiFull = R"({"MessageType":"KivoError","Message":"AmiMessages queue is full"})";

// Empties the queue without waiting, since TryPop gives an empty optional when nothing is left.
// The double dereference goes through the optional and then the shared pointer. Later size checks
// therefore start from zero.
std::vector<std::string> Drain(UpdateQueue& q) {
    std::vector<std::string> out;
    while (auto m = q.TryPop()) out.push_back(**m);
    return out;
}

// Sets Event before Channel, while the forwarded text lists Channel first;
// AmiForwardFollowsTheSwitchAtEachMessage relies on that order.
ami::AmiStruct Newstate() {
    ami::AmiStruct m;
    m.Set("Event", "Newstate");
    m.Set("Channel", "SIP/201-1");
    return m;
}

Message Text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

// One publisher over a fake model; every read of the model must happen under the model lock, and
// the lock must be free again whenever a publisher call has returned.
class PublisherTest : public ::testing::Test {
  protected:
    // Runs on the test's own thread, so a test body must have released the lock by now: try_lock
    // on a std::mutex that the calling thread already owns is undefined. Locks taken in a body are
    // scoped and end before this.
    void TearDown() override {
        EXPECT_EQ(model.unlocked_reads(), 0) << "the model was read without the model lock";
        ASSERT_TRUE(model_lock.try_lock()) << "a publisher call kept the model lock";
        model_lock.unlock();
    }

    // Declared first because the model and the publisher both refer to it. Members are destroyed
    // in reverse order, so the mutex outlives them.
    std::mutex model_lock;
    FakeModel model{model_lock};
    // The publisher reads this through the callback below at the time of a send, so a test can
    // flip it between two messages.
    std::atomic<bool> forward_ami{true};
    UpdatePublisher pub{model_lock, model, [this] { return forward_ami.load(); }};
};

TEST_F(PublisherTest, ErrorsAndDebugTexts) {
    // Default switches feed all six kinds, as the "all on" row further down shows.
    auto q = pub.Subscribe({});
    pub.SendErrorMessage(Error{});
    pub.SendDebugMessage("");
    EXPECT_EQ(q.error->size(), 0u) << "no error and an empty text report nothing";

    pub.SendErrorMessage(Error::New("(FindID) empty id"));
    pub.SendDebugMessage("(processCoreStatusUpdate) Reload");
    // Errors and debug texts share one queue and come out in the order they were sent, told apart
    // by MessageType.
    EXPECT_EQ(Drain(*q.error),
              (std::vector<std::string>{
                  R"({"MessageType":"KivoError","Message":"(FindID) empty id"})",
                  R"({"MessageType":"KivoDebug","Message":"(processCoreStatusUpdate) Reload"})",
              }));
}

TEST_F(PublisherTest, NothingReachesAQueueSubscribedAfterwards) {
    // Two counters the publisher has not met yet, so the summary call below finds a change and
    // takes note of it even though nobody is subscribed.
    model.Set({1, 2}, "[]");
    pub.SendErrorMessage(Error::New("early"));
    pub.SendDebugMessage("early");
    pub.sendAmiMessage(Newstate());
    pub.sendAmiFeedback(Newstate());
    pub.SendActionMessage(Text("{}"));
    // The loop that follows sends 2 * kCapacity detailed messages, twice what one queue can hold.
    // A publisher that waited for room without a subscriber would hang there.
    pub.SendSummaryMessage();
    // Kinds that wait for room must not wait when nobody listens.
    for (int i = 0; i < 2 * static_cast<int>(UpdateQueue::kCapacity); ++i) pub.SendDetailedMessage();

    auto q = pub.Subscribe({});
    for (auto* queue : {&q.ami, &q.feedback, &q.error, &q.client_action, &q.detailed, &q.summary})
        EXPECT_EQ((*queue)->size(), 0u);
    // The change was already seen before the subscriber came.
    pub.SendSummaryMessage();
    // Sending again with the model unchanged gives nothing, because the comparison state belongs
    // to the publisher and not to the subscription.
    EXPECT_EQ(q.summary->size(), 0u);
}

// Each switch decides on its own kind only; the hangup switch decides on nothing.
TEST(PublisherSwitches, OnlySwitchedOnKindsAreFed) {
    using S = configs::WebsocketSettings;
    struct Case {
        const char* name;
        // Switch to turn off through a pointer to member; null leaves the defaults as they are.
        bool S::*off;
        // The one queue that must stay empty, or null when all six must be fed. Hangup updates
        // have a switch but no queue here, so that row has null as well.
        std::shared_ptr<UpdateQueue> EndpointQueues::*silent;
    } cases[] = {
        {"all on", nullptr, nullptr},
        {"hangup updates", &S::EnableHangupUpdates, nullptr},
        {"ami", &S::EnableAmiUpdates, &EndpointQueues::ami},
        {"feedback", &S::EnableFeedbackUpdates, &EndpointQueues::feedback},
        {"error", &S::EnableErrorUpdates, &EndpointQueues::error},
        {"client action", &S::EnableClientActionUpdates, &EndpointQueues::client_action},
        {"detailed", &S::EnableDetailedUpdates, &EndpointQueues::detailed},
        {"summary", &S::EnableSummaryUpdates, &EndpointQueues::summary},
    };
    for (const auto& c : cases) {
        std::mutex model_lock;
        FakeModel model(model_lock);
        UpdatePublisher pub(model_lock, model, [] { return true; });
        S switches;
        if (c.off) switches.*c.off = false;
        auto q = pub.Subscribe(switches);

        // A summary goes out only on a change. Without this counter the summary queue would stay
        // empty in each row, whatever its switch says.
        model.Set({1}, "[]");
        pub.SendErrorMessage(Error::New("e"));
        pub.sendAmiMessage(Newstate());
        pub.sendAmiFeedback(Newstate());
        pub.SendActionMessage(Text("{}"));
        pub.SendDetailedMessage();
        pub.SendSummaryMessage();

        for (auto member :
             {&EndpointQueues::ami, &EndpointQueues::feedback, &EndpointQueues::error,
              &EndpointQueues::client_action, &EndpointQueues::detailed, &EndpointQueues::summary}) {
            // With silent null no member matches it, so all six queues must hold exactly one
            // message.
            EXPECT_EQ((q.*member)->size(), member == c.silent ? 0u : 1u) << c.name;
        }
        EXPECT_EQ(model.unlocked_reads(), 0) << c.name;
    }
}

TEST_F(PublisherTest, SummaryOnlyWhenAChannelOrTheCallListChanged) {
    using C = std::vector<std::optional<long long>>;
    // The steps run in order against one publisher, and each is compared with what the step before
    // left behind. Traced: after {2, 5}, the reading {2, none} is skipped and gives no summary.
    // Adding a third channel makes {2, none, 7} a change, and the unreadable counter is remembered
    // as 0. So {2, 0, 7} is no change, while {2, 3, 7} is one.
    struct Step {
        const char* name;
        // An empty optional stands for a channel whose counter cannot be read.
        C counters;
        const char* calls;
        bool want_summary;
    } steps[] = {
        {"nothing tracked: empty against empty", {}, "null", false},
        {"first channel", {1}, "[]", true},
        {"tick without change", {1}, "[]", false},
        {"the channel changed", {2}, "[]", true},
        {"a second channel", {2, 5}, "[1]", true},
        {"a counter that cannot be read is skipped", {2, std::nullopt}, "[1]", false},
        {"a third channel, the unreadable one taken as 0", {2, std::nullopt, 7}, "[1]", true},
        {"that channel now reads 0", {2, 0, 7}, "[1]", false},
        {"and then changes", {2, 3, 7}, "[1]", true},
        {"counters go back at one index", {1, 3, 7}, "[1]", true},
        {"the call list changed, no channel did", {1, 3, 7}, "[2]", true},
        {"and stays so", {1, 3, 7}, "[2]", false},
        {"all channels gone", {}, "[]", true},
        {"still none", {}, "[]", false},
        {"the list changed with no channel left", {}, "[3]", true},
    };
    auto q = pub.Subscribe({});
    for (const auto& s : steps) {
        model.Set(s.counters, s.calls);
        pub.SendSummaryMessage();
        // Draining at each step keeps the queue below its full mark and ties the result to this
        // one send.
        auto got = Drain(*q.summary);
        if (s.want_summary) {
            EXPECT_EQ(got, std::vector<std::string>{R"({"MessageType":"ChannelsSummary","Calls":)" +
                                                    std::string(s.calls) + "}"})
                << s.name;
        } else {
            EXPECT_TRUE(got.empty()) << s.name;
        }
    }
    // An unreadable counter is not reported as an error, and no summary was dropped.
    EXPECT_EQ(q.error->size(), 0u);
}

// A call that ended and one that began between two looks can leave channels with the same
// counters at the same places: they are other channels all the same.
TEST_F(PublisherTest, AnotherChannelAtTheSamePlaceIsAChange) {
    auto q = pub.Subscribe({});
    // Counters 4 and 3 and the list [1] stay the same in the second set of marks; the channel
    // names alone differ.
    model.SetMarks({{"SIP/201-00000001", 4}, {"SIP/202-00000002", 3}}, "[1]");
    pub.SendSummaryMessage();
    EXPECT_EQ(Drain(*q.summary).size(), 1u);
    model.SetMarks({{"SIP/201-00000003", 4}, {"SIP/202-00000004", 3}}, "[1]");
    pub.SendSummaryMessage();
    EXPECT_EQ(Drain(*q.summary), std::vector<std::string>{R"({"MessageType":"ChannelsSummary","Calls":[1]})"});
    // The new names were remembered by the send before, so the same marks now count as unchanged.
    pub.SendSummaryMessage();
    EXPECT_TRUE(Drain(*q.summary).empty());
}

TEST_F(PublisherTest, FullSummaryQueueDropsAndReportsEachDrop) {
    auto slow = pub.Subscribe({});
    auto fast = pub.Subscribe({});
    long long counter = 0;
    // Raises the counter on each call, so each call is a change and leads to exactly one attempt
    // to queue a summary.
    auto change = [&] {
        model.Set({++counter}, "[]");
        pub.SendSummaryMessage();
    };
    // Eight messages reach the mark at which summaries are refused, although the queue's capacity
    // is larger. Both queues get there; the next line empties one of them.
    for (int i = 0; i < 8; ++i) change();
    Drain(*fast.summary);
    EXPECT_EQ(slow.summary->size(), 8u);
    EXPECT_EQ(slow.error->size(), 0u);

    // Two changes meet the full queue, which makes two drops and two reports.
    change();
    change();
    pub.SendSummaryMessage();  // no change: nothing to drop, nothing to report
    EXPECT_EQ(slow.summary->size(), 8u);
    EXPECT_EQ(fast.summary->size(), 2u) << "the other subscriber still gets its summaries";
    EXPECT_EQ(Drain(*slow.error), (std::vector<std::string>{kSummaryFull, kSummaryFull}));
    // Reports go to the error queue of each subscriber, including the one that lost nothing.
    EXPECT_EQ(Drain(*fast.error), (std::vector<std::string>{kSummaryFull, kSummaryFull}));

    // Taking one leaves 7, so the next change fits and brings the queue back to 8 without a
    // report.
    slow.summary->TryPop();
    change();
    EXPECT_EQ(slow.summary->size(), 8u) << "below the mark again, it takes the next one";
    EXPECT_EQ(slow.error->size(), 0u);
}

TEST_F(PublisherTest, AmiForwardFollowsTheSwitchAtEachMessage) {
    auto q = pub.Subscribe({});
    forward_ami = false;
    // Twelve is more than both the mark of 8 and the capacity of 10, so a forward that ignored the
    // switch would show up as queued messages or as reports.
    for (int i = 0; i < 12; ++i) pub.sendAmiMessage(Newstate());
    EXPECT_EQ(q.ami->size(), 0u);
    EXPECT_EQ(q.error->size(), 0u) << "a switched-off forward never reports a full queue";

    forward_ami = true;
    // Of ten messages eight are queued and two are dropped, each drop with its own report.
    for (int i = 0; i < 10; ++i) pub.sendAmiMessage(Newstate());
    auto forwarded = Drain(*q.ami);
    ASSERT_EQ(forwarded.size(), 8u);
    EXPECT_EQ(forwarded[0], R"({"MessageType":"AMI","AMI":{"Channel":"SIP/201-1","Event":"Newstate"}})");
    EXPECT_EQ(Drain(*q.error), (std::vector<std::string>{kAmiFull, kAmiFull}));

    // Fills the queue to the mark again. The message sent after the switch goes off would be a
    // ninth; it must be discarded before the full check, or it would leave a report.
    for (int i = 0; i < 8; ++i) pub.sendAmiMessage(Newstate());
    forward_ami = false;
    pub.sendAmiMessage(Newstate());
    EXPECT_EQ(q.error->size(), 0u);
}

TEST_F(PublisherTest, ActionCopiesDropSilentlyAndShareOneText) {
    auto a = pub.Subscribe({});
    auto b = pub.Subscribe({});
    Message first = Text(R"({"MessageType":"KivoAction"})");
    pub.SendActionMessage(first);
    // Together with the first message this makes ten sends: eight stay and two vanish without a
    // report.
    for (int i = 0; i < 9; ++i) pub.SendActionMessage(Text("{}"));
    EXPECT_EQ(a.client_action->size(), 8u);
    EXPECT_EQ(a.error->size(), 0u);
    // Compares the addresses of the strings, not their contents: both subscribers must hold the
    // very object that was passed in.
    EXPECT_EQ(a.client_action->TryPop()->get(), first.get());
    EXPECT_EQ(b.client_action->TryPop()->get(), first.get());

    model.Set({}, "[]");
    // A detailed message goes out without a change check, and its text has the same form as a
    // summary.
    pub.SendDetailedMessage();
    auto da = a.detailed->TryPop();
    auto db = b.detailed->TryPop();
    ASSERT_TRUE(da && db);
    EXPECT_EQ(da->get(), db->get()) << "a message is serialised once for all subscribers";
    EXPECT_EQ(**da, R"({"MessageType":"ChannelsSummary","Calls":[]})");
}

// Kinds without a full rule wait for the subscriber; the detailed publisher does so while it holds
// the model lock, so nothing else can touch the model until the subscriber drains.
TEST_F(PublisherTest, WaitingKindsBlockUntilTheSubscriberMakesRoom) {
    struct Case {
        const char* name;
        std::function<void()> produce;
        std::shared_ptr<UpdateQueue> EndpointQueues::*queue;
        // Chooses which check applies while the publisher waits: the model lock is either held for
        // the whole wait or free.
        bool holds_model_lock;
    } cases[] = {
        {"feedback", [&] { pub.sendAmiFeedback(Newstate()); }, &EndpointQueues::feedback, false},
        {"error", [&] { pub.SendErrorMessage(Error::New("e")); }, &EndpointQueues::error, false},
        {"debug", [&] { pub.SendDebugMessage("d"); }, &EndpointQueues::error, false},
        {"detailed", [&] { pub.SendDetailedMessage(); }, &EndpointQueues::detailed, true},
    };
    auto q = pub.Subscribe({});
    for (const auto& c : cases) {
        UpdateQueue& queue = *(q.*c.queue);
        // Fills up to the capacity and not just to the mark of 8, because these kinds ignore the
        // mark. None of these sends may block, since they run on the test thread.
        for (std::size_t i = 0; i < UpdateQueue::kCapacity; ++i) c.produce();
        ASSERT_EQ(queue.size(), UpdateQueue::kCapacity) << c.name;

        // One message too many, sent from a second thread because the call cannot return before
        // there is room.
        auto waiting = std::async(std::launch::async, c.produce);
        if (c.holds_model_lock) {
            // Wait until the publisher has the lock; it cannot give it back before there is room.
            auto deadline = std::chrono::steady_clock::now() + 10s;
            // A successful try_lock means the publisher has not taken the lock yet. It is given
            // back at once, and the pause lets the other thread get it.
            while (model_lock.try_lock()) {
                model_lock.unlock();
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << c.name;
                std::this_thread::sleep_for(1ms);
            }
            // A lock held just for a moment would also have ended the loop above, so the test
            // looks again after a pause.
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(model_lock.try_lock()) << c.name;
        } else {
            std::this_thread::sleep_for(50ms);
            // These kinds wait without the model lock, so other threads can still use the model.
            EXPECT_TRUE(model_lock.try_lock()) << c.name;
            model_lock.unlock();
        }
        // A zero wait only polls: the call must still be blocked at this point.
        EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << c.name;

        // One pop makes room for the one waiting message: 10 - 1 + 1 is 10 again.
        ASSERT_TRUE(queue.TryPop());
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << c.name;
        EXPECT_EQ(queue.size(), UpdateQueue::kCapacity) << c.name;
        // The error and debug rows use the same queue, so it has to be empty before the next row
        // fills it.
        Drain(queue);
    }
}

TEST_F(PublisherTest, CurrentCallListForNewConnections) {
    model.Set({}, "null");
    EXPECT_EQ(*pub.GetSummaryMessage(), R"({"MessageType":"ChannelsSummary","Calls":null})");
    model.Set({}, "[]");
    EXPECT_EQ(*pub.GetSummaryMessage(), R"({"MessageType":"ChannelsSummary","Calls":[]})");

    // A caller that holds the model lock uses the variant that does not take it again.
    std::lock_guard lock(model_lock);
    // std::mutex is not recursive, so the locking variant must not be called here. The guard also
    // satisfies the model's check for unlocked reads, and it ends with the body, before TearDown
    // tries the lock.
    EXPECT_EQ(*pub.getSummaryMessage(), R"({"MessageType":"ChannelsSummary","Calls":[]})");
}

TEST_F(PublisherTest, GetSummaryMessageWaitsForTheModelLock) {
    std::unique_lock lock(model_lock);
    // Runs on another thread, since this one owns the lock that the call needs.
    auto got = std::async(std::launch::async, [&] { return pub.GetSummaryMessage(); });
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
    lock.unlock();
    // A fake model that was never set gives null as its call list.
    EXPECT_EQ(*got.get(), R"({"MessageType":"ChannelsSummary","Calls":null})");
}

}  // namespace
}  // namespace quodex::updates
