// The metrics' exposition text and health answer, from counts a test drives with its own clocks.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace quodex::metrics {
namespace {

using namespace std::chrono_literals;

// The value of one sample line ("name{labels} value"), or -1 when the text has no such line.
double SampleValue(const std::string& text, const std::string& series) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // On a last line without a line feed, find gives npos; the length npos - pos is then still
        // more than what is left, and substr cuts it to the end of the text.
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // The space must follow the series directly, so that a name which is only the start of a
        // longer one does not match: "quodex_calls" must not pick up a line of "quodex_calls_x 3".
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    }
    // The counts and times wanted here are zero or more, so -1 tells a missing line from a sample
    // that stands at 0.
    return -1;
}

// Both clocks are lambdas that read the fixture's fields at the moment they are called, so a test
// moves time by adding to steady or wall. The fields are declared before m because members are
// built in that order: a clock called while m is being built must find its time already set.
class MetricsTest : public ::testing::Test {
  protected:
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point{} + 1000h;
    // This is midnight UTC, so an offset added by a test can be read straight from the time of
    // day: 30s later is 00:00:30Z.
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::from_time_t(1797552000);  // 2026-12-18
    Metrics m{[this] { return steady; }, [this] { return wall; }};
};

// Backslash, double quote and line feed are the characters that get escaped. In the fourth case
// the input holds a real line feed, and the raw string wanted holds a backslash and the letter n.
TEST(LabelValues, AreEscapedAsTheTextFormatWants) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Newchannel", "Newchannel"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\b)", R"(a\\b)"},
        {"a\nb", R"(a\nb)"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
}

// The steps share one Metrics, so each wanted value is a running count: the second Newchannel
// wants 2. An empty event name is counted as "(response)", and a quote in a name shows up escaped
// in the series.
TEST_F(MetricsTest, EachEventMovesItsOwnSeries) {
    struct Step {
        const char* event;
        const char* series;
        double want;
    } steps[] = {
        {"Newchannel", R"(quodex_ami_messages_total{event="Newchannel"})", 1},
        {"Newchannel", R"(quodex_ami_messages_total{event="Newchannel"})", 2},
        {"Hangup", R"(quodex_ami_messages_total{event="Hangup"})", 1},
        {"", "quodex_ami_messages_total{event=\"(response)\"}", 1},
        {"Odd\"Name", R"(quodex_ami_messages_total{event="Odd\"Name"})", 1},
    };
    for (const auto& s : steps) {
        m.AmiMessage(s.event);
        EXPECT_EQ(SampleValue(m.PrometheusText({}), s.series), s.want) << s.series;
    }
    // Asked again after the other events, Newchannel must still stand at 2: counting Hangup or the
    // rest must not have touched it.
    EXPECT_EQ(SampleValue(m.PrometheusText({}), R"(quodex_ami_messages_total{event="Newchannel"})"), 2);
}

TEST_F(MetricsTest, TextHasHelpAndTypeForEveryMetricAndEveryCount) {
    m.AmiLoggedIn();
    m.AmiConnectFailed();
    // The second login is what makes a reconnect: two logins give quodex_ami_logins_total 2 but
    // quodex_ami_reconnects_total 1. The failed attempt in between has its own counter.
    m.AmiLoggedIn();
    m.ClientAction("Dial", true);
    m.ClientAction("Dial", false);
    m.ClientAction("Hold", true);
    m.WebsocketClientOpened();
    m.WebsocketClientOpened();
    m.WebsocketClientClosed();
    m.DebugConsoleOpened();
    m.FramesSent(5);
    // Without an argument one frame is counted, so the total is 5 + 1 = 6.
    m.FramesSent();
    m.ClosedForOverflow();
    // The sum is exported in seconds: 1500us + 500us = 2000us, which is 0.002, with a count of 2.
    m.SummaryBuilt(1500us);
    m.SummaryBuilt(500us);
    // An empty Error means success, so this counts under outcome "ok" and the two calls below it
    // under "error".
    m.CdrStatement({});
    m.CdrStatement(Error::New("server gone"));
    m.CdrStatement(Error::New("server gone"));
    m.PushNotification("apple", {});
    m.PushNotification("google", Error::New("401"));
    // Only the steady clock moves, so an uptime of 90 shows that it does not depend on the wall
    // clock.
    steady += 90s;
    std::string text = m.PrometheusText({7, 12, 3, true});

    struct Want {
        const char* series;
        double value;
    } wants[] = {
        {"quodex_uptime_seconds", 90},
        {"quodex_ami_link_up", 1},
        {"quodex_ami_logins_total", 2},
        {"quodex_ami_reconnects_total", 1},
        {"quodex_ami_connect_failures_total", 1},
        {"quodex_calls", 7},
        {"quodex_channels", 12},
        {"quodex_clients", 3},
        {R"(quodex_client_actions_total{action="Dial",outcome="ok"})", 1},
        {R"(quodex_client_actions_total{action="Dial",outcome="error"})", 1},
        {R"(quodex_client_actions_total{action="Hold",outcome="ok"})", 1},
        {"quodex_websocket_clients", 1},
        {"quodex_debug_consoles", 1},
        {"quodex_websocket_frames_sent_total", 6},
        {"quodex_websocket_overflow_closes_total", 1},
        {"quodex_summary_build_seconds_sum", 0.002},
        {"quodex_summary_build_seconds_count", 2},
        {R"(quodex_cdr_statements_total{outcome="ok"})", 1},
        {R"(quodex_cdr_statements_total{outcome="error"})", 2},
        {R"(quodex_push_notifications_total{service="apple",outcome="sent"})", 1},
        {R"(quodex_push_notifications_total{service="google",outcome="error"})", 1},
    };
    for (const auto& w : wants) EXPECT_DOUBLE_EQ(SampleValue(text, w.series), w.value) << w.series << "\n" << text;

    // Every sample belongs to a metric announced by HELP and TYPE before it; the text ends in a line feed.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::string announced;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("# HELP ", 0) == 0) {
            // The metric's name runs from just behind "# HELP ", which is 7 characters, to the
            // next space.
            announced = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            // Taking one character more than the name brings in the space after it, so a TYPE line
            // for a longer name with the same start fails.
            EXPECT_EQ(line.substr(7, announced.size() + 1), announced + " ") << line;
            continue;
        }
        std::string name = line.substr(0, line.find_first_of("{ "));
        // A prefix is enough, because one announced metric can have samples with a suffix:
        // quodex_summary_build_seconds_sum and quodex_summary_build_seconds_count both stand under
        // one HELP.
        EXPECT_EQ(name.rfind(announced, 0), 0u) << line << " after HELP for " << announced;
    }
}

// With a bound of 3, A, B and C take the series there are. D and E are then added up under
// "other", while the second A still finds its own series and reaches 2. The snapshot therefore has
// 3 + 1 entries.
TEST_F(MetricsTest, LabelledSeriesAreBounded) {
    CounterFamily family({"event"}, 3);
    for (const char* e : {"A", "B", "C", "D", "E", "A"}) family.Add({e});
    auto series = family.Snapshot();
    ASSERT_EQ(series.size(), 4u);
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& s : series) got.emplace_back(s.values.at(0), s.count);
    std::vector<std::pair<std::string, std::uint64_t>> want{{"A", 2}, {"B", 1}, {"C", 1}, {"other", 2}};
    EXPECT_EQ(got, want);
}

// Reduces a snapshot to pairs of first label value and count, which gtest can compare and print.
// It fits families with one label; others would lose their further values.
std::vector<std::pair<std::string, std::uint64_t>> Counts(const CounterFamily& family) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& s : family.Snapshot()) out.emplace_back(s.values.at(0), s.count);
    return out;
}

// Values counted by AddValue (which remembers where each value counts) and by Add agree, for
// more values than are remembered, past the bound on series and with the separator of keys.
TEST_F(MetricsTest, CountingOneValueIsCountingItsList) {
    // The literal is split after \x1f because a hex escape takes every hex digit that follows, and
    // b is one.
    std::vector<std::string> values = {"", "(response)", "a\x1f" "b", "a?b"};
    // 7919 and 1000 have no common factor, so the 150 names all differ, and they come in scattered
    // order: Event0, Event919, Event838.
    for (int i = 0; i < 150; ++i) values.push_back("Event" + std::to_string(i * 7919 % 1000));
    for (std::size_t max_series : {std::size_t{3}, std::size_t{40}, std::size_t{1000}}) {
        // Both families must see the same values in the same order, since the order of arrival
        // decides which values get a series before the bound is reached.
        CounterFamily by_value({"event"}, max_series), by_list({"event"}, max_series);
        for (int round = 0; round < 3; ++round) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                // There are 154 values and 37 shares no factor with 154, so each round visits
                // every value once. The round shifts the start by one, which pairs a value with
                // other amounts n than before.
                const std::string& v = values[(i * 37 + static_cast<std::size_t>(round)) % values.size()];
                std::uint64_t n = 1 + i % 3;
                by_value.AddValue(v, n);
                by_list.Add({v}, n);
            }
        }
        EXPECT_EQ(Counts(by_value), Counts(by_list)) << max_series;
        // The 154 values are expected to give 153 series, one fewer, as two of them fall together.
        // The bounds 3, 40 and 1000 thus give 4, 41 and 153, where the first two include the entry
        // for the overflow.
        EXPECT_EQ(by_value.Snapshot().size(), std::min(values.size() - 1, max_series + 1)) << max_series;
    }
}

// New values arrive on several threads at once: each is counted once per call, under one series.
TEST_F(MetricsTest, ValuesNewToSeveralThreadsAreCountedOnce) {
    // No bound is passed, so the default has to leave room for the 100 values used below.
    CounterFamily family({"event"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&family] {
            // All threads run through the same names from E0 up, so in the first round they
            // compete to create the same series. Each name ends at 4 threads * 50 rounds = 200.
            for (int round = 0; round < 50; ++round)
                for (int i = 0; i < 100; ++i) family.AddValue("E" + std::to_string(i));
        });
    // The threads use family by reference, so they must be joined before it is read and before it
    // goes out of scope.
    for (auto& t : threads) t.join();
    auto counts = Counts(family);
    ASSERT_EQ(counts.size(), 100u);
    for (const auto& [value, count] : counts) EXPECT_EQ(count, 200u) << value;
}

// Threads 0 and 2 count Newstate, 1 and 3 count Hangup, so each event gets 2 * 10000 while the
// frames, counted by all four, reach 40000.
TEST_F(MetricsTest, CountsFromManyThreadsAreNotLost) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 10000; ++i) {
                m.AmiMessage(t % 2 == 0 ? "Newstate" : "Hangup");
                m.FramesSent();
            }
        });
    for (auto& t : threads) t.join();
    auto text = m.PrometheusText({});
    EXPECT_EQ(SampleValue(text, R"(quodex_ami_messages_total{event="Newstate"})"), 20000);
    EXPECT_EQ(SampleValue(text, R"(quodex_ami_messages_total{event="Hangup"})"), 20000);
    EXPECT_EQ(SampleValue(text, "quodex_websocket_frames_sent_total"), 40000);
}

TEST_F(MetricsTest, HealthTellsTheLinkAndItsLastErrors) {
    using boost::json::value;
    // The answer is parsed back, so the checks depend on its fields and not on their order or
    // spacing.
    auto health = [this](LiveCounts c = {}) { return boost::json::parse(m.HealthJson(c, "V9.9")); };

    m.AmiLinkDown();  // not up yet: nothing to take down
    value fresh = health();
    EXPECT_EQ(fresh.at("version").as_string(), "V9.9");
    EXPECT_EQ(fresh.at("ami").at("state").as_string(), "never up");
    EXPECT_TRUE(fresh.at("ami").at("since").is_null());
    EXPECT_TRUE(fresh.at("ami").at("seconds_since_last_message").is_null());
    EXPECT_TRUE(fresh.at("last_cdr_error").is_null());
    EXPECT_TRUE(fresh.at("last_push_error").is_null());

    m.AmiLoggedIn();
    // Both clocks move together here: durations such as the uptime come from the steady one, the
    // printed times from the wall clock.
    steady += 30s;
    wall += 30s;
    m.AmiMessage("FullyBooted");
    steady += 2500ms;
    wall += 2500ms;
    m.CdrStatement(Error::New("Table 'cdr' doesn't exist"));
    m.PushNotification("apple", Error::New("gateway refused"));
    m.WebsocketClientOpened();
    value up = health({4, 9, 2, true});
    // 30s + 2500ms is 32.5 seconds; the uptime is cut to 32, while the time since the last message
    // keeps its fraction, 2.5.
    EXPECT_EQ(up.at("uptime_seconds").as_int64(), 32);
    EXPECT_EQ(up.at("ami").at("state").as_string(), "up");
    EXPECT_EQ(up.at("ami").at("since").as_string(), "2026-12-18T00:00:00Z");
    EXPECT_DOUBLE_EQ(up.at("ami").at("seconds_since_last_message").to_number<double>(), 2.5);
    EXPECT_EQ(up.at("calls").as_int64(), 4);
    EXPECT_EQ(up.at("channels").as_int64(), 9);
    EXPECT_EQ(up.at("clients").as_int64(), 2);
    EXPECT_EQ(up.at("websocket_clients").as_int64(), 1);
    EXPECT_EQ(up.at("last_cdr_error").at("text").as_string(), "Table 'cdr' doesn't exist");
    // The error came at 00:00:32.5, and the printed time drops the half second.
    EXPECT_EQ(up.at("last_cdr_error").at("time").as_string(), "2026-12-18T00:00:32Z");
    EXPECT_EQ(up.at("last_push_error").at("text").as_string(), "gateway refused");

    // A link that closed while the last word was "up" shows as down since its last message.
    value closed = health({0, 0, 0, false});
    // AmiLinkDown was not called since the login; the false in the live counts alone turns the
    // state to "down".
    EXPECT_EQ(closed.at("ami").at("state").as_string(), "down");
    EXPECT_EQ(closed.at("ami").at("since").as_string(), "2026-12-18T00:00:30Z");

    // Failed attempts while down keep the moment it went down.
    m.AmiLinkDown();
    // Now the drop has been reported, so its own moment, 32.5 seconds after the start, replaces
    // that of the last message.
    EXPECT_EQ(health().at("ami").at("since").as_string(), "2026-12-18T00:00:32Z");
    std::string since = health().at("ami").at("since").as_string().c_str();
    // With the clock a minute further, a "since" wrongly restarted by the failed attempt would
    // read 00:01:32Z.
    wall += 60s;
    m.AmiConnectFailed();
    EXPECT_EQ(health().at("ami").at("since").as_string(), since);
    EXPECT_EQ(health().at("ami").at("state").as_string(), "down");
}

}  // namespace
}  // namespace quodex::metrics
