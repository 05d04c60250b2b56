/*
 * Turns the statements of finished calls into jobs on a private pool, so that the caller does not
 * wait for the database. A call's own statements are posted at once, those of an abandoned switch
 * leg run after a delay; both end in Execute, which asks the handle for the database, runs one
 * statement and reports the outcome. Started and Finished bracket each hand-over under the mutex,
 * and WaitIdle watches their count.
 */
#include "activecalls/cdr/database_cdr_executor.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <utility>
#include <variant>

#include "activecalls/ami/event_targets.hpp"
#include "activecalls/cdr/cdr_handle.hpp"
#include "activecalls/cdr/cdr_statements.hpp"
#include "metrics/metrics.hpp"
#include "util/json_writer.hpp"

namespace quodex::cdr {

std::string StatementText(const model::SqlStmt& stmt) {
    std::string out = stmt.text;
    out.append(" [");
    for (std::size_t i = 0; i < stmt.values.size(); ++i) {
        if (i > 0) out.append(", ");
        const auto& v = stmt.values[i];
        if (const auto* text = std::get_if<std::string>(&v)) {
            json::AppendString(out, *text);
        } else if (const auto* number = std::get_if<long long>(&v)) {
            out.append(std::to_string(*number));
        } else {
            out.append("null");
        }
    }
    out.push_back(']');
    return out;
}

DatabaseCdrExecutor::DatabaseCdrExecutor(Parts parts) : parts_(std::move(parts)), pool_(parts_.threads) {}

// The join must come first: jobs use the mutex, the counter and the log throttle, which are
// declared after the pool and so would be destroyed before it.
DatabaseCdrExecutor::~DatabaseCdrExecutor() { pool_.join(); }

// Without a database (an installation without [MysqlCdr]) there is nothing to correct: the
// administrator was told once at start, and no call may add a failure of its own.
void DatabaseCdrExecutor::ExecSqlStmts(model::KivoCall call) {
    if (!parts_.handle.Current()) return;
    // Counted before the post, so that WaitIdle cannot see zero while the job is still queued.
    Started();
    boost::asio::post(pool_, [this, stmts = std::move(call.sqlStmts)] {
        for (const auto& stmt : stmts) Execute("ExecSqlStmts", stmt);
        Finished();
    });
}

void DatabaseCdrExecutor::PrintDelayCDRData(model::KivoSegment segment, model::KivoCall call) {
    if (!parts_.handle.Current()) return;
    // Built now, from the leg and the call as they are at hand-over.
    auto stmts = DelayCDRStmts(LayoutOf(parts_.settings), segment, call, std::chrono::system_clock::now());
    if (stmts.empty()) return;
    Started();
    auto timer = std::make_shared<boost::asio::steady_timer>(pool_, parts_.delay);
    // The handler holds the timer, since destroying it would cancel the wait.
    timer->async_wait([this, timer, stmts = std::move(stmts)](const boost::system::error_code&) {
        for (const auto& stmt : stmts) Execute("PrintDelayCDRData", stmt);
        Finished();
    });
}

void DatabaseCdrExecutor::Execute(const char* task, const model::SqlStmt& stmt) {
    if (parts_.updates != nullptr) parts_.updates->SendDebugMessage(StatementText(stmt));
    // Asked for again with each statement: the database seen at hand-over may be gone by now,
    // which then counts as a failure.
    auto db = parts_.handle.Current();
    Error err = db ? db->Exec(stmt) : Error::New("no CDR database is configured");
    metrics::Process().CdrStatement(err);
    if (err) failures_log_.Write(log::Severity::kError, "CDR: " + err.Wrap(task).text());
    if (err && parts_.updates != nullptr) parts_.updates->SendErrorMessage(err.Wrap(task));
}

void DatabaseCdrExecutor::Started() {
    std::lock_guard lock(mu_);
    ++pending_;
}

void DatabaseCdrExecutor::Finished() {
    {
        std::lock_guard lock(mu_);
        --pending_;
    }
    idle_.notify_all();
}

bool DatabaseCdrExecutor::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // False when jobs are still pending at the timeout.
    return idle_.wait_for(lock, timeout, [this] { return pending_ == 0; });
}

}  // namespace quodex::cdr
