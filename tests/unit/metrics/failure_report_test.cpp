// CDR and push failures reach the log (one line per kind per interval) and the counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activecalls/cdr/cdr_handle.hpp"
#include "activecalls/cdr/database_cdr_executor.hpp"
#include "activecalls/model/call.hpp"
#include "activecalls/push/push_services.hpp"
#include "configs/settings.hpp"
#include "metrics/metrics.hpp"
#include "support/log_capture.hpp"

namespace quodex {
namespace {

using namespace std::chrono_literals;

// Finds the series at the start of a line and followed by a space, so a longer name or other
// labels do not match. The number begins after the newline, the name and the space, hence the 2. A
// series not yet in the text counts as 0.
double Sample(const std::string& text, const std::string& series) {
    auto at = text.find("\n" + series + " ");
    return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
}

// These counters belong to the whole process and keep what earlier tests added, so tests compare
// with a value taken beforehand.
std::string Now() { return metrics::Process().PrometheusText({}); }

TEST(FailureReports, CdrStatementsThatFailAreLoggedOncePerIntervalAndCounted) {
    const std::string errors = R"(quodex_cdr_statements_total{outcome="error"})";
    double before = Sample(Now(), errors);
    testing::LogCapture log;
    configs::Settings settings("/nonexistent/quodex.cfg");
    cdr::CdrHandle handle;
    // A database that refuses every connection: each statement fails on its own.
    cdr::CdrConnectSettings refusing;
    refusing.host = "127.0.0.1";
    refusing.port = 1;
    refusing.database = "asteriskcdrdb";
    handle.Replace(refusing);
    {
        // The block destroys the executor before the log is read.
        cdr::DatabaseCdrExecutor executor({settings, handle, nullptr, 8000ms, 1});
        model::KivoCall call;
        call.sqlStmts = {{"UPDATE cdr SET a = ?", {std::string("x")}}, {"UPDATE cdr SET b = ?", {1LL}},
                         {"UPDATE cdr SET c = ?", {2LL}}};
        executor.ExecSqlStmts(call);
        // The lines and counters are final only once the statements have been tried; giving up
        // after 10 s ends the test.
        ASSERT_TRUE(executor.WaitIdle(10s));
    }
    auto lines = log.Lines();
    // Three statements fail within one interval, so one line is logged, while the counter below
    // still rises by 3.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("CDR: (ExecSqlStmts) ")) << lines[0];
    EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
    EXPECT_EQ(Sample(Now(), errors), before + 3);
    EXPECT_NE(metrics::Process().HealthJson({}, "v").find("127.0.0.1"), std::string::npos);
}

// Each service has its own throttle: three Apple failures give one line, and they do not hold back
// the line for Google.
TEST(FailureReports, PushFailuresAreLoggedPerServiceAndCounted) {
    const std::string apple = R"(quodex_push_notifications_total{service="apple",outcome="error"})";
    const std::string google = R"(quodex_push_notifications_total{service="google",outcome="error"})";
    double apple_before = Sample(Now(), apple);
    double google_before = Sample(Now(), google);
    testing::LogCapture log;
    push::PushServices services(push::PushSettings{});  // neither service configured
    // Each call must return the error to its caller, including those whose log line is held back.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(services.SendApple("00", "{}", 60s));
    EXPECT_TRUE(services.SendGoogle("t", "{}"));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "Push (apple): Apple push is not configured (Push: ApnsHost, ApnsCertFile, ApnsKeyFile)",
                               "Push (google): GCM push is not configured (Push: GcmUrl, GcmApiKey)"}));
    EXPECT_EQ(Sample(Now(), apple), apple_before + 3);
    EXPECT_EQ(Sample(Now(), google), google_before + 1);
}

}  // namespace
}  // namespace quodex
