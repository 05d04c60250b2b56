#include "activecalls/cdr/logging_cdr_executor.hpp"

#include <chrono>

#include "activecalls/cdr/cdr_statements.hpp"
#include "util/log.hpp"

namespace quodex::cdr {

// Logging is all there is to do, so nothing needs a task of its own.
void LoggingCdrExecutor::ExecSqlStmts(model::KivoCall call) {
    log::Printf("CDR: no database in this build, call {}: {} statements not written", call.ID,
                call.sqlStmts.size());
}

void LoggingCdrExecutor::PrintDelayCDRData(model::KivoSegment segment, model::KivoCall call) {
    // Both layouts write the same number of statements; a leg without any has nothing to report.
    auto stmts = DelayCDRStmts(CdrLayout{}, segment, call, std::chrono::system_clock::now());
    if (stmts.empty()) return;
    log::Printf("CDR: no database in this build, switch leg {} of call {}: {} statements not written",
                model::ChannelName(segment.Channel), call.ID, stmts.size());
}

}  // namespace quodex::cdr
