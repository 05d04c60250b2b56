/*
 * Runs parameterised statements on MySQL connections borrowed from a small idle list. Exec takes
 * an idle connection or opens one, Run prepares, binds and executes on it, and afterwards the
 * connection goes back to the list or is closed if it broke. The mutex guards only the idle list,
 * so statements can run at the same time, each on a connection of its own.
 */
#include "activecalls/cdr/cdr_database.hpp"

#include <fmt/format.h>
#include <mysql.h>

#include <cstring>
#include <utility>
#include <variant>

namespace quodex::cdr {
namespace {

// Limits the connections kept, not those open: six statements at once may open six, of which four
// are kept and two closed.
constexpr std::size_t kMaxIdle = 4;

// Client-side errors (2000 and up) mean the connection is no longer usable; server errors
// (a missing table, a constraint) leave it fine for the next statement.
bool Broken(unsigned int code) { return code >= 2000; }

std::string DriverError(unsigned int code, const char* state, const char* message) {
    return fmt::format("Error {} ({}): {}", code, state, message);
}

std::once_flag library_once;

}  // namespace

CdrDatabase::CdrDatabase(CdrConnectSettings settings) : settings_(std::move(settings)) {
    // mysql_library_init is not thread-safe, so it runs once per process, before a connection
    // handle is created here.
    std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

CdrDatabase::~CdrDatabase() {
    for (st_mysql* conn : idle_) mysql_close(conn);
}

Error CdrDatabase::Exec(const model::SqlStmt& stmt) {
    // A kept connection may have been closed by the server meanwhile: then the statement runs
    // once more on a fresh one (nothing was executed when preparing it failed that way).
    for (int attempt = 0; attempt < 2; ++attempt) {
        st_mysql* conn = TakeIdle();
        const bool reused = conn != nullptr;
        if (!reused) {
            auto opened = Open();
            if (!opened.ok()) return opened.err;
            conn = opened.value;
        }
        RunOutcome outcome;
        Error err = Run(conn, stmt, outcome);
        if (outcome.connection_broken) {
            mysql_close(conn);
            // Once execution was reached, the server may already have run an INSERT, and a repeat
            // would write the row twice; such an error goes to the caller.
            if (reused && attempt == 0 && !outcome.reached_execute) continue;
        } else {
            GiveBack(conn);
        }
        return err;
    }
    // Not reached: the second pass cannot continue, so it returns above.
    return {};
}

Result<st_mysql*> CdrDatabase::Open() {
    MYSQL* conn = mysql_init(nullptr);
    if (conn == nullptr) return Error::New("Error 2008 (HY000): MySQL client ran out of memory");
    // The client library reads these options through a pointer to unsigned int, so the wider
    // chrono counts are converted first.
    unsigned int connect_timeout = static_cast<unsigned int>(settings_.connect_timeout.count());
    unsigned int io_timeout = static_cast<unsigned int>(settings_.io_timeout.count());
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    // Without this the client uses the Unix socket for the host "localhost" and ignores the port.
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(conn, settings_.host.c_str(), settings_.user.c_str(), settings_.password.c_str(),
                           settings_.database.c_str(), settings_.port, nullptr, 0) == nullptr) {
        // The error texts belong to the handle, so they are copied before it is closed.
        Error err = Error::New(DriverError(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn)));
        mysql_close(conn);
        return err;
    }
    return conn;
}

Error CdrDatabase::Run(st_mysql* conn, const model::SqlStmt& stmt, RunOutcome& outcome) {
    MYSQL_STMT* st = mysql_stmt_init(conn);
    if (st == nullptr) {
        outcome.connection_broken = true;
        return Error::New(DriverError(mysql_errno(conn), mysql_sqlstate(conn), mysql_error(conn)));
    }
    // Reads code and texts before closing the statement that holds them, and tells Exec whether
    // the connection can be kept.
    auto fail = [&] {
        unsigned int code = mysql_stmt_errno(st);
        outcome.connection_broken = Broken(code);
        Error err = Error::New(DriverError(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st)));
        mysql_stmt_close(st);
        return err;
    };
    if (mysql_stmt_prepare(st, stmt.text.data(), stmt.text.size()) != 0) return fail();

    // Every value travels as a bound parameter.
    std::vector<MYSQL_BIND> binds(stmt.values.size());
    // The binds keep pointers into these two vectors, so both get their full size now and must not
    // grow before the execute.
    std::vector<unsigned long> lengths(stmt.values.size());
    std::vector<long long> numbers(stmt.values.size());
    for (std::size_t i = 0; i < stmt.values.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        const auto& v = stmt.values[i];
        if (const auto* text = std::get_if<std::string>(&v)) {
            lengths[i] = text->size();
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(text->data());
            b.buffer_length = text->size();
            b.length = &lengths[i];
        } else if (const auto* number = std::get_if<long long>(&v)) {
            numbers[i] = *number;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &numbers[i];
        } else {
            b.buffer_type = MYSQL_TYPE_NULL;
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return fail();
    // Set before the call, because an execute that reports an error may still have run on the
    // server.
    outcome.reached_execute = true;
    if (mysql_stmt_execute(st) != 0) return fail();
    mysql_stmt_close(st);
    return {};
}

st_mysql* CdrDatabase::TakeIdle() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    // The connection returned last goes out first, as it has been idle the shortest time.
    st_mysql* conn = idle_.back();
    idle_.pop_back();
    return conn;
}

void CdrDatabase::GiveBack(st_mysql* conn) {
    {
        std::lock_guard lock(mu_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(conn);
            return;
        }
    }
    // Closed outside the lock, so other statements need not wait for it.
    mysql_close(conn);
}

}  // namespace quodex::cdr
