#pragma once
// Runs the detail-record statements of finished calls against the CDR database, on a small pool
// of its own: the AMI reader only hands over copies and goes on. Each statement is shown to the
// debug consoles before it runs; a failing one is reported and the next one runs (there is no
// transaction).
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "activecalls/cdr/cdr_executor.hpp"
#include "activecalls/model/sql_stmt.hpp"
#include "util/log.hpp"

namespace quodex::ami {
class UpdateSink;
}
namespace quodex::configs {
class Settings;
}

namespace quodex::cdr {

class CdrHandle;

class DatabaseCdrExecutor final : public CdrExecutor {
  public:
    struct Parts {
        const configs::Settings& settings;  // the table and its layout, read when a leg's rows are built
        const CdrHandle& handle;
        ami::UpdateSink* updates;  // debug and error updates; null: nobody listens
        // How long an abandoned switch leg's rows wait for the exchange to write its own.
        std::chrono::milliseconds delay{8000};
        unsigned threads = 2;
    };

    explicit DatabaseCdrExecutor(Parts parts);
    // Waits for the statements already handed over (delayed ones included).
    ~DatabaseCdrExecutor() override;

    void ExecSqlStmts(model::KivoCall call) override;
    void PrintDelayCDRData(model::KivoSegment segment, model::KivoCall call) override;

    // Whether everything handed over has run, waiting up to `timeout` for it; for tests.
    bool WaitIdle(std::chrono::milliseconds timeout);

  private:
    void Execute(const char* task, const model::SqlStmt& stmt);
    void Started();
    void Finished();

    Parts parts_;
    boost::asio::thread_pool pool_;
    std::mutex mu_;
    std::condition_variable idle_;
    int pending_ = 0;
    // A database that is down fails every statement; the log gets one line per interval.
    log::Throttle failures_log_;
};

// "TEXT [v1, v2, ...]" with the values as JSON (texts quoted, NULL as null).
std::string StatementText(const model::SqlStmt& stmt);

}  // namespace quodex::cdr
