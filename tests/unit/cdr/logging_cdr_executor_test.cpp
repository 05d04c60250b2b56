// The executor of a build without a database: one log line for what is not written.
#include "activecalls/cdr/logging_cdr_executor.hpp"

#include "cdr_fixture.hpp"
#include "support/log_capture.hpp"

namespace quodex::cdr::testing {
namespace {

TEST_F(CdrTest, LoggingExecutorSaysOnceWhatIsNotWritten) {
    quodex::testing::LogCapture log;
    LoggingCdrExecutor executor;
    call_.sqlStmts = {Stmt("DELETE", {}), Stmt("INSERT", {}), Stmt("INSERT", {})};
    executor.ExecSqlStmts(call_);
    executor.PrintDelayCDRData(*calling_, call_);
    // A switch leg without a Local pair leaves nothing to write and nothing to say.
    model::KivoSegment plain = *called_;
    executor.PrintDelayCDRData(plain, call_);
    EXPECT_EQ(log.Take(),
              (std::vector<std::string>{"CDR: no database in this build, call R1: 3 statements not written",
                                        "CDR: no database in this build, switch leg SIP/trunk-0000000b of "
                                        "call R1: 2 statements not written"}));
}

}  // namespace
}  // namespace quodex::cdr::testing
