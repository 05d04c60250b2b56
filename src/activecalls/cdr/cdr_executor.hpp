#pragma once
// Runs a finished call's detail-record statements against the CDR database. Both operations start
// a task of their own with copies (never the live model) and return at once.
#include "activecalls/model/call.hpp"
#include "activecalls/model/segment.hpp"

namespace quodex::cdr {

class CdrExecutor {
public:
    virtual ~CdrExecutor() = default;
    // Executes the call's `sqlStmts` in order; a failing statement is reported and the next runs.
    virtual void ExecSqlStmts(model::KivoCall call) = 0;
    // Writes the rows of an abandoned switch leg after the exchange has written its own (8 s).
    virtual void PrintDelayCDRData(model::KivoSegment segment, model::KivoCall call) = 0;
};

}  // namespace quodex::cdr
