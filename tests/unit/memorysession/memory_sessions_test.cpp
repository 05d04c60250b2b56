/*
 * Tests the store of logins kept per remote address: creating, finding, replacing and deleting
 * them, the sweep of old ones, and use from several threads. The fixture gives the store a clock
 * that reads its now field, so a test sets the time first and then calls the store. The threaded
 * test uses the store's default clock instead.
 */
#include "memorysession/memory_sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quodex::memorysession {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::system_clock;

// Name and BaseDir are derived from the extension, so two users with different extensions differ
// in each field set here.
configs::UserData User(const std::string& ext) {
    configs::UserData u;
    u.Extension = ext;
    u.Name = "User " + ext;
    u.BaseDir = "/srv/" + ext + "/";
    return u;
}

class MemorySessionsTest : public ::testing::Test {
  protected:
    // Moves only when a test assigns it. Declared before sessions, whose clock reads it, so it is
    // set before the store is constructed.
    system_clock::time_point now = system_clock::time_point(hours(500000));
    MemorySessions sessions{[this] { return now; }};
};

TEST_F(MemorySessionsTest, NewGetDelete) {
    EXPECT_EQ(sessions.Get("10.0.0.7").err.text(), "(Get) session was not found");
    EXPECT_EQ(sessions.Get("").err.text(), "(Get) empty remoteaddr");
    EXPECT_EQ(sessions.Delete("").text(), "(Delete) empty remoteaddr");
    // Deleting an address that has no session is not an error; only an empty address is.
    EXPECT_FALSE(sessions.Delete("10.0.0.7"));

    const auto created = now;
    sessions.New("10.0.0.7", User("201"));
    now += minutes(5);
    auto s = sessions.Get("10.0.0.7");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value.Extension, "201");
    EXPECT_EQ(s.value.RemoteAddr, "10.0.0.7");
    EXPECT_EQ(s.value.Userdata, User("201"));
    EXPECT_EQ(s.value.createTime, created);
    // Get records the use: the access time is the time of this call, five minutes after the
    // creation time.
    EXPECT_EQ(s.value.accessTime, now);
    EXPECT_FALSE(sessions.UserOf("10.0.0.8"));
    EXPECT_EQ(sessions.UserOf("10.0.0.7")->Extension, "201");

    // A login from the same address replaces the user and starts afresh.
    sessions.New("10.0.0.7", User("202"));
    s = sessions.Get("10.0.0.7");
    EXPECT_EQ(s.value.Extension, "202");
    EXPECT_EQ(s.value.createTime, now);
    EXPECT_EQ(sessions.size(), 1u);

    EXPECT_FALSE(sessions.Delete("10.0.0.7"));
    EXPECT_FALSE(sessions.Get("10.0.0.7").ok());
}

TEST_F(MemorySessionsTest, SweepRemovesLoginsOlderThanEightHoursHoweverOftenUsed) {
    const auto sweep_at = now + hours(9);
    struct Case {
        const char* host;
        system_clock::duration age;
        bool survives;
    };
    // Eight hours is still within the limit: a login of exactly that age survives, one second more
    // removes it.
    const Case cases[] = {
        {"10.0.0.1", hours(8) + minutes(10), false},
        {"10.0.0.2", hours(7) + minutes(50), true},
        {"10.0.0.3", hours(8), true},
        {"10.0.0.4", hours(8) + std::chrono::seconds(1), false},
        {"10.0.0.5", minutes(1), true},
    };
    for (const auto& c : cases) {
        // Sets the clock back to the moment of login. An age of 8 h 10 min, for example, gives a
        // login 50 minutes after the test's start time.
        now = sweep_at - c.age;
        sessions.New(c.host, User("201"));
    }
    // Used a minute before the sweep: the use does not extend the login.
    now = sweep_at - minutes(1);
    for (const auto& c : cases) ASSERT_TRUE(sessions.Get(c.host).ok());

    now = sweep_at;
    sessions.deleteOldSessions();
    for (const auto& c : cases) EXPECT_EQ(sessions.Get(c.host).ok(), c.survives) << c.host;

    // A renewed login counts from the renewal.
    now = sweep_at - hours(9);
    // Without the renewal below, this login would be nine hours old at the sweep and be removed.
    sessions.New("10.0.0.6", User("203"));
    now = sweep_at - hours(1);
    sessions.New("10.0.0.6", User("203"));
    now = sweep_at;
    sessions.deleteOldSessions();
    EXPECT_TRUE(sessions.Get("10.0.0.6").ok());
}

TEST(MemorySessionsConcurrency, LoginsLookupsAndSweepsAtOnce) {
    MemorySessions sessions;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own 50 addresses, with t as the third octet, so a lookup must never
        // return another thread's extension.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                std::string host = "10.0." + std::to_string(t) + "." + std::to_string(i % 50);
                sessions.New(host, User(std::to_string(200 + t)));
                auto s = sessions.Get(host);
                if (s.ok()) {
                    EXPECT_EQ(s.value.Extension, std::to_string(200 + t));
                }
                // The last round is i = 1999, which is not divisible by 3, so its session stays
                // and the store cannot end up empty.
                if (i % 3 == 0) (void)sessions.Delete(host);
            }
        });
    }
    std::thread sweeper([&] {
        while (!stop) sessions.deleteOldSessions();
    });
    for (auto& t : threads) t.join();
    // Set only after the workers have finished, so sweeps run alongside them throughout.
    stop = true;
    sweeper.join();
    // Four threads with 50 addresses each give at most 200 sessions, however often an address logs
    // in again.
    EXPECT_LE(sessions.size(), 200u);
    EXPECT_GT(sessions.size(), 0u);
}

}  // namespace
}  // namespace quodex::memorysession
