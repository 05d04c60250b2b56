// The logger's line format, the severity of untyped lines and the throttle of repeated failures.
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>

#include <string>
#include <vector>

namespace quodex::log {
namespace {

using namespace std::chrono_literals;

// Collects the lines the logger would write. The sink, the prefix and the journal switch are
// global to the logger, not part of the fixture.
class LogFormatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    // Resets the global settings for the tests that follow. The sink captures this fixture and
    // must be gone before the fixture is destroyed.
    void TearDown() override {
        SetSink(nullptr);
        SetPrefix("");
        SetJournal(false);
    }
    std::vector<std::string> lines;
};

// With the journal on, the time stamp gives way to a priority in angle brackets, using the syslog
// numbers: 3 for error, 4 for warning, 6 for info and 7 for debug. The prefix and the severity
// word appear in both forms.
TEST_F(LogFormatTest, EveryLineCarriesItsSeverityAfterTheStampOrThePriority) {
    struct Case {
        const char* name;
        bool journal;
        Severity severity;
        const char* message;
        const char* pattern;  // the whole line
    } cases[] = {
        {"plain error", false, Severity::kError, "AMI failed to connect. Asterisk is down",
         R"(Kivo: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d error: AMI failed to connect\. Asterisk is down)"},
        {"plain warning", false, Severity::kWarning, "x", R"(Kivo: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: x)"},
        {"plain info", false, Severity::kInfo, "Starting", R"(Kivo: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d info: Starting)"},
        {"journal error: priority 3, no stamp", true, Severity::kError, "AMI failed to connect. Asterisk is down",
         R"(<3>Kivo: error: AMI failed to connect\. Asterisk is down)"},
        {"journal warning", true, Severity::kWarning, "w", R"(<4>Kivo: warning: w)"},
        {"journal info", true, Severity::kInfo, "i", R"(<6>Kivo: info: i)"},
        {"journal debug", true, Severity::kDebug, "d", R"(<7>Kivo: debug: d)"},
    };
    SetPrefix("Kivo: ");
    for (const auto& c : cases) {
        lines.clear();
        SetJournal(c.journal);
        Write(c.severity, c.message);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        // A full match, so anything extra at either end of the line fails, a trailing newline
        // included.
        EXPECT_TRUE(RE2::FullMatch(lines[0], c.pattern)) << c.name << ": " << lines[0];
    }
}

// Messages that open with the word error, capitalised or not, count as errors. The refused
// connection and the failed handler are only warnings, and the remaining ones are info.
TEST_F(LogFormatTest, UntypedLinesGetASeverityFromTheirText) {
    struct Case {
        const char* message;
        Severity want;
    } cases[] = {
        {"Error: Connection to the Asterisk Manager Interface (AMI) got closed", Severity::kError},
        {"error no userData", Severity::kError},
        {"Websocket: refused a connection from 192.0.2.1 with Origin x", Severity::kWarning},
        {"HTTP: the handler of /x failed: boom", Severity::kWarning},
        {"Applying Yeastar Configuration", Severity::kInfo},
        {"Success login response from the Asterisk Manager Interface (AMI)", Severity::kInfo},
    };
    for (const auto& c : cases) EXPECT_EQ(SeverityOf(c.message), c.want) << c.message;
    // Line takes no severity, so the word in its output must come from the same choice.
    Line("Applying Yeastar Configuration");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" info: Applying Yeastar Configuration"), std::string::npos) << lines[0];
}

// JOURNAL_STREAM holds the device and inode of the journal's stream as device:inode. The variable
// alone proves nothing, since child processes inherit it even when their standard error is
// redirected, so it has to match descriptor 2.
TEST(JournalDetection, OnlyWhenStandardErrorIsTheNamedStream) {
    const char* saved = std::getenv("JOURNAL_STREAM");
    // Copied before the variable is changed, because the pointer from getenv may no longer be
    // valid afterwards.
    std::string keep = saved != nullptr ? saved : "";
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(JournalStreamIsStderr());
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0);
    std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", mine.c_str(), 1);
    EXPECT_TRUE(JournalStreamIsStderr()) << "inherited by a program whose standard error is the journal";
    // Same device but the next inode: a match on the device alone must not be enough.
    std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    ::setenv("JOURNAL_STREAM", other.c_str(), 1);
    EXPECT_FALSE(JournalStreamIsStderr()) << "inherited, but standard error goes elsewhere";
    ::setenv("JOURNAL_STREAM", "garbage", 1);
    EXPECT_FALSE(JournalStreamIsStderr());
    // Puts the environment back for later tests, keeping an unset variable apart from an empty
    // one.
    if (saved != nullptr) {
        ::setenv("JOURNAL_STREAM", keep.c_str(), 1);
    } else {
        ::unsetenv("JOURNAL_STREAM");
    }
}

TEST_F(LogFormatTest, ThrottleLetsOneLinePerIntervalThroughAndCountsTheRest) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // The clock refers to now, so advancing that variable moves the throttle's time without
    // waiting.
    Throttle throttle(10s, [&now] { return now; });
    // The advances add up to 0, 1, 6, 9, 10, 20 and 29 seconds. The line at 10 s is let through
    // and reports the three held back. The one at 20 s comes exactly one interval later and has no
    // count, as the count restarted. At 29 s only 9 s have passed, so it is held back.
    struct Step {
        std::chrono::seconds advance;
        bool logged;
        const char* suffix;  // what the logged line ends with
    } steps[] = {
        {0s, true, "error: CDR: down"},
        {1s, false, ""},
        {5s, false, ""},
        {3s, false, ""},
        {1s, true, "error: CDR: down (3 more like it not logged)"},  // 10 s after the first
        {10s, true, "error: CDR: down"},
        {9s, false, ""},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        now += steps[i].advance;
        lines.clear();
        // The return value tells whether the line was written, and must agree with what reached
        // the sink.
        EXPECT_EQ(throttle.Write(Severity::kError, "CDR: down"), steps[i].logged) << "step " << i;
        if (!steps[i].logged) {
            EXPECT_TRUE(lines.empty()) << "step " << i;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << "step " << i;
        std::string_view want = steps[i].suffix;
        // Only the end is compared, because the stamp before it varies. This also shows that no
        // count follows when nothing was held back.
        EXPECT_TRUE(lines[0].size() >= want.size() && lines[0].ends_with(want)) << "step " << i << ": " << lines[0];
    }
}

}  // namespace
}  // namespace quodex::log
