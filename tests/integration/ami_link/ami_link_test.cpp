// The AMI link against the exchange simulator over loopback, with short watchdog ticks.
#include "activecalls/ami/ami_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "simulator.hpp"
#include "support/log_capture.hpp"

namespace quodex::ami {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDown1 = "AMI failed to connect. Asterisk is down";
constexpr const char* kDown2 = "ActiveCalls is is currently down due to AMI connect failure";
constexpr const char* kClosed = "Error: Connection to the Asterisk Manager Interface (AMI) got closed";

const std::string kLogin =
    "Action: Login\r\nActionID: LOGIN\r\nUsername: kivo\r\nSecret: s3cret\r\nEvents: "
    "system,call,log,verbose,agent,command,user,config,dtmf,reporting,originate,cdr,agi,cc,aoc,test,message,"
    "security\r\n\r\n";

// A port nothing listens on: bound once, then released.
uint16_t UnusedPort() {
    amisim::Simulator probe;
    uint16_t port = probe.Start();
    probe.Stop();
    return port;
}

class AmiLinkTest : public ::testing::Test {
  protected:
    amisim::Options SimOptions() {
        amisim::Options o;
        o.username = "kivo";
        o.secret = "s3cret";
        return o;
    }

    // `on_message` runs for each message the link reads, after the test kept it.
    void MakeLink(uint16_t port, AmiLinkTiming timing = Fast(),
                  std::function<void(std::string_view)> on_message = {}) {
        link_ = std::make_unique<AmiLink>(
            queue_,
            [this, on_message](std::string_view m) {
                {
                    std::lock_guard lock(mu_);
                    messages_.emplace_back(m);
                }
                if (on_message) on_message(m);
            },
            [port] {
                AmiLinkSettings s;
                s.host = "127.0.0.1";
                s.port = std::to_string(port);
                s.username = "kivo";
                s.password = "s3cret";
                return s;
            },
            timing);
    }
    static AmiLinkTiming Fast() {
        AmiLinkTiming t;
        t.watchdog_interval = 100ms;
        t.after_login = 50ms;
        t.connect_timeout = 1000ms;
        t.greeting_timeout = 300ms;
        return t;
    }
    void TearDown() override {
        if (link_) link_->Stop();
    }

    std::vector<std::string> Messages() {
        std::lock_guard lock(mu_);
        return messages_;
    }
    bool WaitForMessage(std::string_view text, std::chrono::milliseconds timeout = 5s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& m : Messages())
                if (m == text) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // What connection `conn` was sent, leaving out the watchdog's probes: a tick comes whenever
    // it is due, so on a busy machine a probe may fall anywhere between the other actions.
    static std::vector<std::string> ActionNames(const std::vector<amisim::RecordedAction>& actions,
                                                std::size_t conn) {
        std::vector<std::string> out;
        for (const auto& a : actions)
            if (a.connection == conn && a.Get("Action") != "CoreStatus")
                out.push_back(a.Get("Action") + "/" + a.Get("ActionID"));
        return out;
    }

    testing::LogCapture log_;
    AmiCommandQueue queue_;
    std::unique_ptr<AmiLink> link_;
    std::mutex mu_;
    std::vector<std::string> messages_;
};

TEST_F(AmiLinkTest, ExchangeDownIsTriedEveryTick) {
    MakeLink(UnusedPort());
    link_->Start();
    ASSERT_TRUE(log_.WaitFor(kDown1, 3));
    link_->Stop();
    EXPECT_FALSE(link_->connected());
    auto lines = log_.Lines();
    // Every failed attempt logs its two lines, in this order.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != kDown1) continue;
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1], kDown2);
    }
}

TEST_F(AmiLinkTest, LoginAfterTheGreetingThenThePeerFileResets) {
    auto opts = SimOptions();
    opts.lines_before_greeting = {"", "Privilege: noise"};
    amisim::Simulator sim(opts);
    uint16_t port = sim.Start();
    MakeLink(port);
    link_->Start();
    ASSERT_TRUE(sim.WaitFor([](const auto& a) { return a.size() >= 3; }, 5s));
    auto actions = sim.Actions();
    EXPECT_EQ(actions[0].raw, kLogin) << "the login is the first thing written, exactly";
    EXPECT_EQ(ActionNames(actions, actions[0].connection),
              (std::vector<std::string>{"Login/LOGIN", "CreateConfig/Empty-Kivo-Mobile-Iax-Configuration",
                                        "CreateConfig/Empty-Kivo-WebPhone-SIP-Configuration"}));
    EXPECT_TRUE(
        WaitForMessage("Response: Success\r\nActionID: LOGIN\r\nMessage: Authentication accepted\r\n\r\n"));
    EXPECT_TRUE(link_->connected());
}

TEST_F(AmiLinkTest, OneCoreStatusPerTickWhileUp) {
    amisim::Simulator sim(SimOptions());
    uint16_t port = sim.Start();
    MakeLink(port);
    auto started = std::chrono::steady_clock::now();
    link_->Start();
    ASSERT_TRUE(sim.WaitFor(
        [](const auto& actions) {
            int n = 0;
            for (const auto& a : actions) n += a.Get("Action") == "CoreStatus";
            return n >= 4;
        },
        10s));
    link_->Stop();
    double ticks = std::chrono::duration<double>(std::chrono::steady_clock::now() - started) / 100ms;
    auto actions = sim.Actions();
    int core_status = 0;
    for (const auto& a : actions) {
        if (a.Get("Action") != "CoreStatus") continue;
        ++core_status;
        EXPECT_EQ(a.raw, "Action: CoreStatus\r\n\r\n");
    }
    // The first tick connects; each later one sends at most one probe.
    EXPECT_LE(core_status, static_cast<int>(ticks));
    EXPECT_EQ(sim.LoginCount(), 1u);
}

TEST_F(AmiLinkTest, ReconnectsAfterTheExchangeRestarts) {
    amisim::Simulator sim(SimOptions());
    uint16_t port = sim.Start();
    MakeLink(port);
    link_->Start();
    ASSERT_TRUE(sim.WaitForLogins(1, 5s));
    sim.Stop();
    ASSERT_TRUE(log_.WaitFor(kClosed));
    ASSERT_EQ(sim.Start(port), port);
    ASSERT_TRUE(sim.WaitForLogins(2, 5s));
    // The new connection starts with its own peer-file resets (whatever the old one still had
    // queued went with it).
    ASSERT_TRUE(sim.WaitFor(
        [](const auto& actions) {
            int n = 0;
            for (const auto& a : actions) n += a.connection > 1 && a.Get("Action") == "CreateConfig";
            return n >= 2;
        },
        5s));
    auto actions = sim.Actions();
    std::size_t second = actions.back().connection;
    auto names = ActionNames(actions, second);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "Login/LOGIN");
    EXPECT_EQ(names[1], "CreateConfig/Empty-Kivo-Mobile-Iax-Configuration");
    EXPECT_EQ(names[2], "CreateConfig/Empty-Kivo-WebPhone-SIP-Configuration");
}

TEST_F(AmiLinkTest, ActionsWhileDownAreRefusedAndTheNextConnectionStartsClean) {
    uint16_t port = UnusedPort();
    MakeLink(port);
    link_->Start();
    ASSERT_TRUE(log_.WaitFor(kDown1));
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(queue_.RunAMICommand(AmiAction{{"Action", "Ping"}, {"ActionID", std::to_string(i)}}));
    EXPECT_EQ(queue_.Push("Action: Ping\r\n\r\n").text(),
              "(RunAMICommand) no connection to the exchange: the action was not sent");

    amisim::Simulator sim(SimOptions());
    ASSERT_EQ(sim.Start(port), port);
    ASSERT_TRUE(sim.WaitFor([](const auto& a) { return a.size() >= 3; }, 5s));
    EXPECT_TRUE(queue_.RunAMICommand(AmiAction{{"Action", "Ping"}, {"ActionID", "after"}}));
    ASSERT_TRUE(sim.WaitFor(
        [](const auto& a) {
            return std::any_of(a.begin(), a.end(), [](const auto& x) { return x.Get("ActionID") == "after"; });
        },
        5s));
    auto names = ActionNames(sim.Actions(), sim.Actions()[0].connection);
    std::vector<std::string> want = {"Login/LOGIN", "CreateConfig/Empty-Kivo-Mobile-Iax-Configuration",
                                     "CreateConfig/Empty-Kivo-WebPhone-SIP-Configuration", "Ping/after"};
    names.resize(std::min(names.size(), want.size()));
    EXPECT_EQ(names, want);
}

// A hung exchange: it keeps its session open and stops reading. Nothing that queues actions may
// wait for it, the unanswered probes mark the link dead, and the next connection starts clean.
TEST_F(AmiLinkTest, ExchangeThatStopsReadingIsDroppedAndNobodyWaits) {
    amisim::Simulator sim(SimOptions());
    uint16_t port = sim.Start();
    MakeLink(port);
    link_->Start();
    ASSERT_TRUE(sim.WaitForLogins(1, 5s));
    ASSERT_TRUE(sim.WaitFor([](const auto& a) { return a.size() >= 3; }, 5s));
    sim.PauseReading();

    // Far more than the socket buffers hold: the writer gets stuck and the queue fills.
    const std::string filler(16 * 1024, 'x');
    std::size_t refused = 0;
    // Texts taken while the first connection was still the link's (a slow machine may still be
    // filling when the next connection is up: those are the next connection's to send).
    std::set<std::string> for_the_dead_link;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
        std::string id = "fill-" + std::to_string(i);
        bool taken = queue_.RunAMICommand(
            AmiAction{{"Action", "UserEvent"}, {"UserEvent", "Fill"}, {"ActionID", id}, {"Data", filler}});
        refused += !taken;
        if (taken && link_->connections() == 1) for_the_dead_link.insert(id);
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(for_the_dead_link.empty());
    EXPECT_GT(refused, 0u) << "a stuck exchange fills the queue";
    // A queue that waited for room would wait until the link is given up for dead and beyond;
    // the bound is loose enough for a sanitized build on a loaded machine.
    EXPECT_LT(took, 30s) << "queueing never waits for the exchange";

    ASSERT_TRUE(
        log_.WaitFor("Error: the Asterisk Manager Interface (AMI) left 3 CoreStatus probes unanswered; "
                     "closing the connection",
                     1, 10s));
    ASSERT_TRUE(log_.WaitFor(kClosed));
    ASSERT_TRUE(sim.WaitForLogins(2, 5s)) << "the new session reads again";
    ASSERT_TRUE(sim.WaitFor(
        [](const auto& actions) {
            for (const auto& a : actions)
                if (a.connection > 1 && a.Get("Action") == "CoreStatus") return true;
            return false;
        },
        5s));
    for (const auto& a : sim.Actions()) {
        if (a.connection > 1) {
            EXPECT_EQ(for_the_dead_link.count(a.Get("ActionID")), 0u)
                << "the dead link's actions were discarded";
        }
    }
    // Texts taken after the switch go out on the new connection first, and a slow (sanitized)
    // build may need more than the probe window to write them: the link may be replaced once
    // more, but it must come up.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!link_->connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(link_->connected());
}

// The exchange drops the link again and again right after the login while actions keep coming.
TEST_F(AmiLinkTest, ReconnectsAfterEveryDropWhileActionsKeepComing) {
    amisim::Simulator sim(SimOptions());
    uint16_t port = sim.Start();
    MakeLink(port);
    std::atomic<bool> done{false};
    std::thread clicker([&] {
        for (int i = 0; !done; ++i) {
            queue_.RunAMICommand(AmiAction{{"Action", "Ping"}, {"ActionID", "c" + std::to_string(i)}});
            std::this_thread::sleep_for(1ms);
        }
    });
    link_->Start();
    constexpr std::size_t kDrops = 30;
    for (std::size_t n = 1; n <= kDrops; ++n) {
        ASSERT_TRUE(sim.WaitForLogins(n, 5s)) << "after drop " << n - 1;
        sim.DropConnections();
    }
    ASSERT_TRUE(sim.WaitForLogins(kDrops + 1, 5s));
    ASSERT_TRUE(sim.WaitFor(
        [&](const auto& actions) {
            for (const auto& a : actions)
                if (a.connection > kDrops && a.Get("Action") == "Ping") return true;
            return false;
        },
        5s))
        << "actions flow on the last connection";
    done = true;
    clicker.join();
}

TEST_F(AmiLinkTest, ExactlyOneWriterAfterReconnecting) {
    amisim::Simulator sim(SimOptions());
    uint16_t port = sim.Start();
    MakeLink(port);
    link_->Start();
    ASSERT_TRUE(sim.WaitForLogins(1, 5s));
    sim.DropConnections();
    ASSERT_TRUE(sim.WaitForLogins(2, 5s));
    ASSERT_TRUE(sim.WaitFor([](const auto& a) { return a.size() >= 6; }, 5s));  // both logins + resets
    std::size_t second = sim.Actions().back().connection;
    for (int i = 0; i < 20; ++i)
        queue_.RunAMICommand(AmiAction{{"Action", "Ping"}, {"ActionID", "w" + std::to_string(i)}});
    ASSERT_TRUE(sim.WaitFor(
        [](const auto& actions) {
            int n = 0;
            for (const auto& a : actions) n += a.Get("ActionID").rfind("w", 0) == 0;
            return n >= 20;
        },
        5s));
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> pings;
    for (const auto& a : sim.Actions()) {
        if (a.Get("ActionID").rfind("w", 0) != 0) continue;
        EXPECT_EQ(a.connection, second);
        pings.push_back(a.Get("ActionID"));
    }
    std::vector<std::string> want;
    for (int i = 0; i < 20; ++i) want.push_back("w" + std::to_string(i));
    EXPECT_EQ(pings, want) << "every text once, in order, on the new connection";
}

TEST_F(AmiLinkTest, APeerThatNeverGreetsCountsAsDown) {
    auto opts = SimOptions();
    opts.send_greeting = false;
    amisim::Simulator sim(opts);
    uint16_t port = sim.Start();
    MakeLink(port);
    link_->Start();
    ASSERT_TRUE(log_.WaitFor(kDown1, 2));
    link_->Stop();  // the flag is set again while an attempt runs
    EXPECT_TRUE(sim.Actions().empty()) << "no login without a greeting";
    EXPECT_FALSE(link_->connected());
}

TEST_F(AmiLinkTest, SplitSegmentsMakeOneMessageAndAHalfMessageIsDropped) {
    amisim::Simulator sim(SimOptions());
    uint16_t port = sim.Start();
    MakeLink(port);
    link_->Start();
    ASSERT_TRUE(sim.WaitForLogins(1, 5s));
    const std::string whole =
        "Event: Newstate\r\nChannel: SIP/201-00000001\r\nChannelStateDesc: Ringing\r\n\r\n";
    ASSERT_EQ(sim.SendSplit(whole, 3, 2ms), 1u);
    ASSERT_TRUE(WaitForMessage(whole));

    const std::string half = "Event: Hangup\r\nChannel: SIP/201-00000001\r\nCause: 16\r\n\r\n";
    ASSERT_EQ(sim.SendHalfAndClose(half), 1u);
    ASSERT_TRUE(log_.WaitFor(kClosed));
    ASSERT_TRUE(sim.WaitForLogins(2, 5s)) << "reconnects at a later tick";
    for (const auto& m : Messages()) EXPECT_EQ(m.find("Event: Hangup"), std::string::npos) << m;
}

// The actions that messages cause reach the exchange even when nothing more comes after them: the
// reader holds the writer's wake-ups only while the read it works through lasts. The watchdog
// ticks rarely here, so its probes (pushed from its own thread) cannot be what wakes the writer.
TEST_F(AmiLinkTest, ActionsCausedByTheLastMessagesOfAReadAreSentAtOnce) {
    amisim::Simulator sim(SimOptions());
    uint16_t port = sim.Start();
    AmiLinkTiming timing = Fast();
    timing.watchdog_interval = 1500ms;
    // Shared with the reader thread, which the fixture stops after the test's scope has ended.
    auto pushed = std::make_shared<std::atomic<int>>(0);
    MakeLink(port, timing, [this, pushed](std::string_view m) {
        if (m.find("Event: Ping") == std::string_view::npos) return;
        const int n = ++*pushed;
        EXPECT_FALSE(queue_.Push("Action: Getvar\r\nVariable: V\r\nActionID: " + std::to_string(n) + "\r\n\r\n"));
    });
    link_->Start();
    ASSERT_TRUE(sim.WaitForLogins(1, 5s));
    auto count = [](const std::vector<amisim::RecordedAction>& actions, std::string_view name) {
        return std::count_if(actions.begin(), actions.end(), [&](const auto& a) { return a.Get("Action") == name; });
    };
    // The peer-file resets that follow the login come from another thread; let them pass first.
    ASSERT_TRUE(sim.WaitFor([&](const auto& a) { return count(a, "CreateConfig") == 2; }, 5s));

    std::string events;
    for (int i = 0; i < 3; ++i) events += "Event: Ping\r\nPrivilege: system,all\r\n\r\n";
    ASSERT_EQ(sim.Send(events), 1u);
    ASSERT_TRUE(sim.WaitFor([&](const auto& a) { return count(a, "Getvar") == 3; }, 900ms))
        << "the actions waited for something else to wake the writer";
    EXPECT_EQ(count(sim.Actions(), "CoreStatus"), 0) << "a probe came first: too slow to tell";
}

}  // namespace
}  // namespace quodex::ami
