#pragma once
// The CDR executor of a build without a database client: it says in the log, once per call or
// abandoned switch leg, that the rows are not written, and keeps nothing.
#include "activecalls/cdr/cdr_executor.hpp"

namespace quodex::cdr {

class LoggingCdrExecutor final : public CdrExecutor {
  public:
    void ExecSqlStmts(model::KivoCall call) override;
    void PrintDelayCDRData(model::KivoSegment segment, model::KivoCall call) override;
};

}  // namespace quodex::cdr
