#pragma once
// The CDR database handle: where the exchange's call-detail table lives and a few open
// connections to it, used by the statement tasks at the same time. Nothing connects before the
// first statement; a connection that breaks is dropped and the next statement opens a new one.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "activecalls/model/sql_stmt.hpp"
#include "util/error.hpp"

struct st_mysql;

namespace quodex::cdr {

struct CdrConnectSettings {
    std::string host;
    unsigned port = 3306;
    std::string database;
    std::string user;
    std::string password;
    std::chrono::seconds connect_timeout{5};
    // Each read and write of a statement; the statement fails when the server does not answer.
    std::chrono::seconds io_timeout{10};
};

class CdrDatabase {
  public:
    explicit CdrDatabase(CdrConnectSettings settings);
    // Closes the idle connections; statements still running keep theirs until they end.
    ~CdrDatabase();
    CdrDatabase(const CdrDatabase&) = delete;
    CdrDatabase& operator=(const CdrDatabase&) = delete;

    // Prepares the statement, binds its values and executes it. The error is the driver's
    // ("Error 1146 (42S02): Table 'asteriskcdrdb.cdr' doesn't exist").
    Error Exec(const model::SqlStmt& stmt);

    const CdrConnectSettings& settings() const { return settings_; }

  private:
    struct RunOutcome {
        bool connection_broken = false;  // the connection cannot be used again
        bool reached_execute = false;    // the server may have run the statement
    };

    Result<st_mysql*> Open();
    Error Run(st_mysql* conn, const model::SqlStmt& stmt, RunOutcome& outcome);
    st_mysql* TakeIdle();
    void GiveBack(st_mysql* conn);

    const CdrConnectSettings settings_;
    std::mutex mu_;
    std::vector<st_mysql*> idle_;
};

}  // namespace quodex::cdr
