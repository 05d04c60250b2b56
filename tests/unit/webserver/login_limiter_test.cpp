/*
 * Drives a LoginLimiter through failed and successful logins and checks the wait it asks for
 * afterwards. Time comes from a clock the fixture owns, so a test moves time by adding to `now`
 * instead of sleeping. The tests build a limiter from small limits, report failures through
 * Failed, and read the wait back through RetryAfter, which weighs an address and an account
 * together. Since the limiter reads the fixture's clock through a callback, it must not outlive
 * the fixture.
 */
#include "webserver/login_limiter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace quodex::web {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

class LoginLimiterTest : public ::testing::Test {
  protected:
    // The callback reads `now` through `this` when it is called, so a later change to `now`
    // reaches a limiter that already exists.
    LoginLimiter Make(LoginLimits limits) {
        return LoginLimiter(limits, [this] { return now; });
    }

    std::chrono::steady_clock::time_point now{};
    testing::LogCapture logs;
};

// Failures one and two are free, the third starts a wait of 1s, then 2s, 4s and 8s, where max_wait
// stops the doubling. Fields not set here, such as max_entries, keep their defaults.
LoginLimits Small() {
    LoginLimits l;
    l.free_failures = 2;
    l.first_wait = 1s;
    l.max_wait = 8s;
    return l;
}

TEST_F(LoginLimiterTest, WaitsGrowAfterTheFreeFailuresUpToTheCeiling) {
    LoginLimiter limiter = Make(Small());
    // The wait each failure starts, tried as soon as the previous wait is over.
    const seconds expected[] = {0s, 0s, 1s, 2s, 4s, 8s, 8s, 8s};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("failure " + std::to_string(i + 1));
        ASSERT_EQ(limiter.RetryAfter("10.0.0.1", "201"), 0s);
        limiter.Failed("LoginHandler", "10.0.0.1", "201", "201");
        EXPECT_EQ(limiter.RetryAfter("10.0.0.1", "201"), expected[i]);
        if (expected[i] > 0s) {
            // After the fifth failure the wait is 4s; 3.999s later 1ms is left and is rounded up
            // to 1s. The final 1ms ends the wait exactly, so the assertion at the top of the next
            // round sees 0s.
            now += expected[i] - 1ms;
            EXPECT_EQ(limiter.RetryAfter("10.0.0.1", "201"), 1s) << "a part second counts as one";
            now += 1ms;
        }
    }
}

TEST_F(LoginLimiterTest, AddressesAndAccountsAreCountedApart) {
    LoginLimiter limiter = Make(Small());
    // One address guessing at many accounts.
    for (const char* account : {"201", "202", "203"})
        limiter.Failed("LoginHandler", "10.0.0.1", account, account);
    // Many addresses guessing at one account.
    for (const char* address : {"10.0.0.7", "10.0.0.8", "10.0.0.9"})
        limiter.Failed("XmlHandler", address, "301", "301");
    // An unknown name counts for the address only.
    for (int i = 0; i < 3; ++i) limiter.Failed("LoginHandler", "10.0.0.2", "", "nobody");

    // The longer of the two waits shows: a fresh address with account 301 waits 1s for the account
    // alone, while account 201 has one failure and is still free. The empty account must not
    // gather a count of its own, or the last case would wait too.
    struct Case {
        const char* address;
        const char* account;
        seconds wait;
    } cases[] = {
        {"10.0.0.1", "", 1s},    {"10.0.0.1", "204", 1s}, {"10.0.0.3", "201", 0s},    {"10.0.0.3", "301", 1s},
        {"10.0.0.9", "302", 0s}, {"10.0.0.2", "", 1s},    {"10.0.0.3", "nobody", 0s}, {"10.0.0.3", "", 0s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(limiter.RetryAfter(c.address, c.account), c.wait) << c.address << " " << c.account;
    }
}

TEST_F(LoginLimiterTest, ASuccessClearsTheAddressAndTheAccount) {
    LoginLimiter limiter = Make(Small());
    for (int i = 0; i < 4; ++i) {
        limiter.Failed("LoginHandler", "10.0.0.1", "201", "201");
        now += 10s;
    }
    limiter.Succeeded("10.0.0.1", "201");
    // Counting starts afresh: two free failures again.
    for (int i = 0; i < 2; ++i) limiter.Failed("LoginHandler", "10.0.0.1", "201", "201");
    EXPECT_EQ(limiter.RetryAfter("10.0.0.1", "201"), 0s);
    limiter.Failed("LoginHandler", "10.0.0.1", "201", "201");
    EXPECT_EQ(limiter.RetryAfter("10.0.0.1", "201"), 1s);
}

TEST_F(LoginLimiterTest, AQuietCountIsForgotten) {
    LoginLimiter limiter = Make(Small());
    for (int i = 0; i < 3; ++i) limiter.Failed("LoginHandler", "10.0.0.1", "201", "201");
    // The third failure's wait has then been over for 7.999s, 1ms short of being forgotten, so the
    // next failure counts as the fourth and starts 2s.
    now += 1s + 8s - 1ms;  // the wait, then not quite the ceiling
    limiter.Failed("LoginHandler", "10.0.0.1", "201", "201");
    EXPECT_EQ(limiter.RetryAfter("10.0.0.1", "201"), 2s) << "still counted";
    // Here the quiet time reaches the full 8s after the 2s wait, and that exact moment already
    // drops the count.
    now += 2s + 8s;
    limiter.Failed("LoginHandler", "10.0.0.1", "201", "201");
    EXPECT_EQ(limiter.RetryAfter("10.0.0.1", "201"), 0s) << "forgotten: a free failure again";
}

TEST_F(LoginLimiterTest, KeepsABoundedNumberOfCountsDroppingTheQuietestFirst) {
    LoginLimits limits = Small();
    // Without free failures a single one starts a wait, so RetryAfter shows whether an address
    // still has its entry.
    limits.free_failures = 0;
    limits.max_entries = 3;
    LoginLimiter limiter = Make(limits);
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
        limiter.Failed("LoginHandler", address, "", "x");
        // The steps give the entries distinct ages. At the end 400ms have passed, so the first
        // address would still be waiting if its entry had not been dropped.
        now += 100ms;
    }
    EXPECT_EQ(limiter.RetryAfter("10.0.0.1", ""), 0s) << "the oldest made room";
    for (const char* address : {"10.0.0.2", "10.0.0.3", "10.0.0.4"})
        EXPECT_EQ(limiter.RetryAfter(address, ""), 1s) << address;
}

TEST_F(LoginLimiterTest, LogsTheAddressAndTheNameTried) {
    LoginLimits limits = Small();
    limits.free_failures = 1;
    LoginLimiter limiter = Make(limits);
    limiter.Failed("AdminLoginHandler", "10.0.0.1", "admin", "admin");
    // The name is 81 characters long: the quote, the newline and the control byte each become a
    // question mark, and the text is cut to 64 characters, 11 plus 53 of the x's, before the dots.
    // As the address's second failure with one free, it also gets the note about the wait.
    limiter.Failed("LoginHandler", "10.0.0.1", "", std::string("ev\"il\n\x01name") + std::string(70, 'x'));
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "(AdminLoginHandler) failed login from 10.0.0.1 as \"admin\"");
    EXPECT_EQ(lines[1], "(LoginHandler) failed login from 10.0.0.1 as \"ev?il??name" + std::string(53, 'x') +
                            "...\"; the next try waits 1s");
}

}  // namespace
}  // namespace quodex::web
