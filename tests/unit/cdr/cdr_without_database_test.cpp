// An installation without a CDR database: the statements of finished calls are dropped quietly,
// while a configured (even unreachable) database still gets every statement and its failure.
#include <gtest/gtest.h>

#include <chrono>

#include "activecalls/cdr/cdr_handle.hpp"
#include "activecalls/cdr/database_cdr_executor.hpp"
#include "configs/settings.hpp"
#include "support/recording_sink.hpp"

namespace quodex::cdr {
namespace {

using namespace std::chrono_literals;

model::KivoCall FinishedCall() {
    model::KivoCall call;
    call.ID = "c1";
    call.sqlStmts.push_back(
        {"UPDATE `cdr` SET amaflags = 1 WHERE uniqueid = ?", {std::string("1765792680.12")}});
    return call;
}

TEST(CdrWithoutDatabase, StatementsRunOnlyWhenADatabaseIsConfigured) {
    struct Case {
        const char* name;
        bool configured;  // Replace with an address that refuses at once
        bool cleared;     // then Clear, as a configuration without [MysqlCdr] does
        bool attempted;
    } cases[] = {
        {"never configured", false, false, false},
        {"configured", true, false, true},
        {"configured, then the section was removed", true, true, false},
    };
    for (const auto& c : cases) {
        configs::Settings settings("/nonexistent/quodex.cfg");
        CdrHandle handle;
        if (c.configured) {
            CdrConnectSettings s;
            s.host = "127.0.0.1";
            s.port = 1;
            s.connect_timeout = 2s;
            handle.Replace(s);
        }
        if (c.cleared) handle.Clear();
        EXPECT_EQ(handle.Current() != nullptr, c.configured && !c.cleared) << c.name;

        quodex::testing::RecordingSink sink;
        {
            DatabaseCdrExecutor executor({settings, handle, &sink, 10ms, 1});
            executor.ExecSqlStmts(FinishedCall());
            ASSERT_TRUE(executor.WaitIdle(30s)) << c.name;
        }
        if (c.attempted) {
            ASSERT_EQ(sink.debug().size(), 1u) << c.name;
            ASSERT_EQ(sink.errors().size(), 1u) << c.name;
            EXPECT_TRUE(sink.errors()[0].starts_with("(ExecSqlStmts) ")) << sink.errors()[0];
        } else {
            EXPECT_TRUE(sink.debug().empty()) << c.name;
            EXPECT_TRUE(sink.errors().empty()) << c.name << ": " << sink.errors()[0];
        }
    }
}

}  // namespace
}  // namespace quodex::cdr
