// Call-detail corrections written to a real MariaDB server: the statements the call model builds
// for a finished call, both table layouts, strict and non-strict SQL modes, a failing statement,
// the server going away, and the delayed rows of an abandoned switch leg.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "activecalls/ami/event_targets.hpp"
#include "activecalls/cdr/cdr_handle.hpp"
#include "activecalls/cdr/cdr_statements.hpp"
#include "activecalls/cdr/database_cdr_executor.hpp"
#include "activecalls/model/call_model.hpp"
#include "configs/settings.hpp"
#include "support/log_capture.hpp"
#include "support/mariadb_server.hpp"
#include "support/recording_sink.hpp"
#include "support/scenario.hpp"
#include "support/temp_dir.hpp"

namespace quodex::cdr {
namespace {

using namespace std::chrono_literals;
using quodex::testing::MariadbServer;
using Rows = std::vector<std::vector<std::string>>;

// The error text expected in FailingStatementDoesNotStopTheOthers spells this name out, so the two
// must change together.
constexpr char kDatabase[] = "asteriskcdrdb";

// The exchange's CDR table (Asterisk/FreePBX columns) and the Yeastar one, each with the two
// columns this server adds.
constexpr char kStandardTable[] = R"(CREATE TABLE cdr (
  calldate datetime NOT NULL DEFAULT '0000-00-00 00:00:00', clid varchar(80) NOT NULL DEFAULT '',
  src varchar(80) NOT NULL DEFAULT '', dst varchar(80) NOT NULL DEFAULT '', dcontext varchar(80) NOT NULL DEFAULT '',
  channel varchar(80) NOT NULL DEFAULT '', dstchannel varchar(80) NOT NULL DEFAULT '',
  lastapp varchar(80) NOT NULL DEFAULT '', lastdata varchar(80) NOT NULL DEFAULT '',
  duration int(11) NOT NULL DEFAULT 0, billsec int(11) NOT NULL DEFAULT 0, disposition varchar(45) NOT NULL DEFAULT '',
  amaflags int(11) NOT NULL DEFAULT 0, accountcode varchar(20) NOT NULL DEFAULT '',
  uniqueid varchar(32) NOT NULL DEFAULT '', userfield varchar(255) NOT NULL DEFAULT '',
  recordingfile varchar(255) NOT NULL DEFAULT '', did varchar(50) NOT NULL DEFAULT '',
  linkedid varchar(32) NOT NULL DEFAULT '', sequence int(11) NOT NULL DEFAULT 0,
  KivoCallUniqueID varchar(64) NOT NULL DEFAULT '', KivoCallNotes varchar(255) NOT NULL DEFAULT '',
  KEY calldate (calldate)))";
// This layout has no channel and dstchannel columns. The exchange's rows can be told apart by
// uniqueid, and a leg's channel name goes into srctrunk instead. The date column is called
// datetime, and calltype marks the rows this server adds.
constexpr char kYeastarTable[] = R"(CREATE TABLE cdr_yeastar (
  datetime datetime NOT NULL DEFAULT '0000-00-00 00:00:00', clid varchar(80) NOT NULL DEFAULT '',
  src varchar(80) NOT NULL DEFAULT '', dst varchar(80) NOT NULL DEFAULT '',
  srctrunk varchar(80) NOT NULL DEFAULT '', dstrunk varchar(80) NOT NULL DEFAULT '',
  lastapp varchar(80) NOT NULL DEFAULT '', lastdata varchar(80) NOT NULL DEFAULT '',
  duration int(11) NOT NULL DEFAULT 0, billable int(11) NOT NULL DEFAULT 0, disposition varchar(45) NOT NULL DEFAULT '',
  amaflags int(11) NOT NULL DEFAULT 0, accountcode varchar(100) NOT NULL DEFAULT '',
  uniqueid varchar(64) NOT NULL DEFAULT '', calltype varchar(32) NOT NULL DEFAULT '',
  KivoCallUniqueID varchar(64) NOT NULL DEFAULT '', KivoCallNotes varchar(255) NOT NULL DEFAULT ''))";

// One server for the whole program: starting one takes seconds.
MariadbServer* server = nullptr;

// Owns the shared server from before the first test until after the last. The fixtures use the
// global pointer without a check, so it must be set before any of them is constructed.
class ServerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        server = new MariadbServer();
        // A failure here would let GoogleTest skip every test, which CTest counts as skipped, not
        // failed: a database that does not start must fail the run.
        if (!server->error().empty()) {
            // _Exit ends the process without running destructors or exit handlers, so the reason
            // is printed to stderr first.
            std::fprintf(stderr, "%s\n", server->error().c_str());
            std::_Exit(1);
        }
        // The database is created with no database selected; the two tables are then created
        // inside it and stay for the whole run. Tests only empty them.
        server->Query(std::string("CREATE DATABASE ") + kDatabase);
        server->Query(kStandardTable, kDatabase);
        server->Query(kYeastarTable, kDatabase);
    }
    void TearDown() override {
        delete server;
        server = nullptr;
    }
};
// Initialised before main, so the environment is registered by the time the tests are started.
// GoogleTest takes ownership of the object, which is why it is never deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);


// Makes a channel record with the two keys these tests need. In the leg rows they come back as the
// channel name and the uniqueid, for example "1765792680.11" for the ";2" half.
model::ChannelPtr Record(const std::string& name, const std::string& callid) {
    auto ch = std::make_shared<model::Channel>();
    ch->Set("Channel", name);
    ch->Set("callid", callid);
    return ch;
}

// Gives each test its own config file, settings, database handle, sink and call model on top of
// the shared server. An executor made by Executor() refers to these members, so it must not
// outlive the fixture; the tests keep it in a local variable.
class CdrFixture : public ::testing::Test {
  protected:
    // The layout comes in as an argument because yeastar() and table() are used in the body
    // already, to write the config and to empty the right table.
    explicit CdrFixture(bool yeastar_layout) : yeastar_(yeastar_layout) {
        for (const char* d : {"images", "css", "js", "php", "templates"}) dir_.Mkdir(std::string("web/") + d);
        settings_ = std::make_unique<configs::Settings>(
            dir_.Write("quodex.cfg", "[Quodex]\nBaseDir = " + (dir_.path() / "web").string() +
                                         "\nUsersConfFile = users.cfg\nYeastar = " + (yeastar() ? "yes" : "no") +
                                         "\n[MysqlCdr]\nHostname = 127.0.0.1\nPort = " +
                                         std::to_string(server->port()) + "\nDatabase = " + kDatabase +
                                         "\nUsername = root\nPassword = \nTable = " + table() + "\n")
                .string());
        // Has to be installed before ReadSettings, because reading the config is what calls it. It
        // puts the new connection settings into handle_, and the default Error it returns means
        // success.
        settings_->SetCdrHandleFactory([this](const configs::CdrDbSettings& s) {
            handle_.Replace(s);
            return Error();
        });
        ReadSettings();
        // The server is shared, so rows of an earlier test would otherwise show up in this one's
        // results.
        server->Query(std::string("TRUNCATE TABLE ") + table(), kDatabase);
        BuildCall();
    }

    // Every read creates a new database handle (new connections).
    void ReadSettings() {
        quodex::testing::LogCapture quiet;
        EXPECT_FALSE(settings_->ReadQuodexConfig());
        EXPECT_FALSE(settings_->ReadActiveCallsConfig().cdr_handle_err);
    }

    bool yeastar() const { return yeastar_; }
    std::string table() const { return yeastar() ? "cdr_yeastar" : "cdr"; }

    // 201 called back on a mobile number through a Local pair, then talking to 202's desk phone.
    void BuildCall() {
        // All times hang on one now: the call began 125 s ago and was answered 65 s ago, while
        // 201's leg began 120 s ago. The starts differ on purpose, so a row dated from the wrong
        // one is noticed.
        auto now = std::chrono::system_clock::now();
        calling_ = std::make_shared<model::KivoSegment>();
        calling_->Extension = "201";
        calling_->Type = "Mobile";
        calling_->State = "Up";
        calling_->startTime = now - 120s;
        calling_->answerTime = now - 60s;
        calling_->stageCount = 2;
        // The three channels of the call-back have callids ending in .10, .11 and .12. The leg row
        // is expected to carry the name and callid of the ";2" half, and the trunk channel as its
        // far end.
        calling_->local1 = Record("Local/0170@from-internal-0000000a;1", "1765792680.10");
        calling_->local2 = Record("Local/0170@from-internal-0000000a;2", "1765792680.11");
        calling_->Channel = Record("SIP/trunk-0000000b", "1765792680.12");
        called_ = std::make_shared<model::KivoSegment>();
        called_->Extension = "202";
        called_->Type = "Phone";
        called_->State = "Up";
        called_->startTime = now - 118s;
        called_->answerTime = now - 65s;
        called_->Channel = Record("SIP/202-0000000c", "1765792680.13");
        // ASSERT macros return from the function they stand in, which a constructor does not
        // allow; a separate void function does.
        ASSERT_FALSE(model_.calls.CreateNewCall(calling_, called_));
        model::KivoCall& call = model_.calls[0];
        call.ID = "R1'); DROP TABLE cdr; --";  // a client's request id may hold anything
        calling_->ReqID = call.ID;
        // The callid of the trunk channel, which is also the uniqueid expected in the summary row.
        call.CDRcallid = "1765792680.12";
        call.CDRchannelname = "SIP/trunk-0000000b";
        call.startTime = now - 125s;
        call.answerTime = now - 65s;
        model_.calls.Reindex(0);  // the stored entry got another id
    }

    // What the call model hands over when the call ends: the legs' statements and the summary.
    model::KivoCall FinishedCall() {
        // Prints both legs into the model's call, then copies it and adds the summary to the copy.
        // The statements of the legs therefore run first and the summary last, and the model's own
        // entry never holds the summary.
        auto now = std::chrono::system_clock::now();
        model_.calls[0].sqlStmts.clear();  // a call ends once: each run starts afresh
        CdrLayout layout = LayoutOf(*settings_);
        EXPECT_FALSE(PrintCDRData(model_, layout, calling_, model_.calls[0], now));
        EXPECT_FALSE(PrintCDRData(model_, layout, called_, model_.calls[0], now));
        model::KivoCall call = model_.calls[0];
        call.sqlStmts.push_back(CallSummaryStmt(layout, call, now));
        return call;
    }

    // The delay is the wait before the rows of an abandoned switch leg are written. Tests that may
    // reach that path pass a short one so that they don't sit out the 8 s default.
    std::unique_ptr<DatabaseCdrExecutor> Executor(std::chrono::milliseconds delay = 8000ms) {
        return std::make_unique<DatabaseCdrExecutor>(DatabaseCdrExecutor::Parts{*settings_, handle_, &sink_, delay});
    }

    // The exchange's own rows, written before the correction runs.
    void ExchangeRows() {
        // Three rows with three fates: the Local pair's row is replaced by a leg row, the row
        // between the trunk and 202 is corrected in place, and the call between 203 and 204
        // belongs to someone else and must stay as it is.
        if (yeastar()) {
            // These rows carry the callids of the model's channels as uniqueid, the value by which
            // this layout can link them to the call.
            server->Query("INSERT INTO cdr_yeastar (datetime, src, dst, uniqueid, amaflags, calltype, lastapp) VALUES "
                          "('2026-01-01 08:00:00', '201', '0170', '1765792680.11', 3, 'Outbound', 'Dial'),"
                          "('2026-01-01 08:00:00', '201', '202', '1765792680.12', 3, 'Internal', 'Dial'),"
                          "('2026-01-01 08:00:00', '203', '204', '1765792680.99', 3, 'Internal', 'Dial')",
                          kDatabase);
        } else {
            // The uniqueids a, b and c match nothing in the model, so the correction can find
            // these rows only by their channel names.
            server->Query("INSERT INTO cdr (calldate, channel, dstchannel, lastapp, amaflags, uniqueid) VALUES "
                          "('2026-01-01 08:00:00', 'Local/0170@from-internal-0000000a;2', 'SIP/trunk-0000000b', 'Dial', 3, 'a'),"
                          "('2026-01-01 08:00:00', 'SIP/trunk-0000000b', 'SIP/202-0000000c', 'Dial', 3, 'b'),"
                          "('2026-01-01 08:00:00', 'SIP/203-0000000d', 'SIP/204-0000000e', 'Dial', 3, 'c')",
                          kDatabase);
        }
    }

    // Results are compared row by row, so the caller must pass an order that leaves no ties
    // between rows that differ.
    Rows Select(const std::string& columns, const std::string& order) {
        return server->Query("SELECT " + columns + " FROM " + table() + " ORDER BY " + order, kDatabase);
    }

    const bool yeastar_;
    quodex::testing::TempDir dir_;
    std::unique_ptr<configs::Settings> settings_;
    CdrHandle handle_;
    quodex::testing::RecordingSink sink_;
    model::CallModel model_;
    model::SegmentPtr calling_;
    model::SegmentPtr called_;
};

// The parameter selects the Yeastar layout. GoogleTest sets it before the test object is built, so
// the constructor may already read it.
class CdrDatabaseTest : public CdrFixture, public ::testing::WithParamInterface<bool> {
  protected:
    CdrDatabaseTest() : CdrFixture(GetParam()) {}
};

// Starts with three exchange rows and ends with four: one replaced, one corrected, one untouched
// and one summary added. The call's ID contains quotes and SQL text, and it must come back from
// the table character for character.
TEST_P(CdrDatabaseTest, FinishedCallCorrectsTheExchangeRows) {
    ExchangeRows();
    model::KivoCall call = FinishedCall();
    auto executor = Executor();
    executor->ExecSqlStmts(call);
    // ExecSqlStmts hands the work over; the table and the sink may be read only once the executor
    // is idle.
    ASSERT_TRUE(executor->WaitIdle(20s));
    EXPECT_EQ(sink_.errors(), std::vector<std::string>{});
    EXPECT_EQ(sink_.debug().size(), call.sqlStmts.size()) << "each statement is shown before it runs";

    // The leg row is dated with the leg's start and the summary with the call's start, 5 s
    // earlier.
    const std::string leg_date = FormatCallDate(*calling_->startTime);
    const std::string call_date = FormatCallDate(call.startTime);
    if (yeastar()) {
        // In this layout the corrected row gets the call's ID in clid and the stage text in
        // accountcode, while its two Kivo columns stay empty. Only the added rows fill those. The
        // summary is the row with calltype KivoCall.
        EXPECT_EQ(Select("datetime, src, dst, srctrunk, uniqueid, calltype, amaflags, clid, accountcode, "
                         "KivoCallUniqueID, KivoCallNotes",
                         "calltype, src"),
                  (Rows{
                      {"2026-01-01 08:00:00", "201", "202", "", "1765792680.12", "Internal", "1", call.ID,
                       "Direct Call Stage # 0", "", ""},
                      {"2026-01-01 08:00:00", "203", "204", "", "1765792680.99", "Internal", "3", "", "", "", ""},
                      {call_date, "201", "202", "", "1765792680.12", "KivoCall", "3", "", "", call.ID, "Mobile"},
                      {leg_date, "201", "202", "Local/0170@from-internal-0000000a;2", "1765792680.11", "KivoCallBack",
                       "1", "", "", call.ID, "Mobile CallBack Stage # 2"},
                  }));
    } else {
        // Here the corrected row takes the ID and the stage text in the Kivo columns. The summary
        // has lastapp Dial like the exchange's rows, but an empty channel, which sorts it to the
        // top. An amaflags of 1 marks the corrected row and the leg row; the others have 3.
        EXPECT_EQ(Select("calldate, src, dst, channel, dstchannel, lastapp, amaflags, uniqueid, KivoCallUniqueID, "
                         "KivoCallNotes, recordingfile",
                         "lastapp, channel"),
                  (Rows{
                      {call_date, "201", "202", "", "", "Dial", "3", "1765792680.12", call.ID, "Mobile", ""},
                      {"2026-01-01 08:00:00", "", "", "SIP/203-0000000d", "SIP/204-0000000e", "Dial", "3", "c", "", "",
                       ""},
                      {"2026-01-01 08:00:00", "", "", "SIP/trunk-0000000b", "SIP/202-0000000c", "Dial", "1", "b", call.ID,
                       "Direct Call Stage # 0", ""},
                      {leg_date, "201", "202", "Local/0170@from-internal-0000000a;2", "SIP/trunk-0000000b",
                       "KivoCallBack", "1", "1765792680.11", call.ID, "Mobile CallBack Stage # 2", ""},
                  }));
    }
}

// Dates are bound as local "YYYY-MM-DD HH:MM:SS": a server in strict mode (the default) and one
// with an empty sql_mode store the same rows.
TEST_P(CdrDatabaseTest, StrictAndNonStrictModesStoreTheSameRows) {
    auto mode = server->Query("SELECT @@GLOBAL.sql_mode");
    ASSERT_EQ(mode.size(), 1u);
    // Without strict mode at the start, both runs would use lenient servers and the comparison
    // would prove nothing.
    EXPECT_NE(mode[0][0].find("STRICT_TRANS_TABLES"), std::string::npos) << mode[0][0];

    // Starts from an empty table with no exchange rows, so the correction has nothing to change
    // and just the inserted rows are left.
    auto run = [&] {
        server->Query(std::string("TRUNCATE TABLE ") + table(), kDatabase);
        auto executor = Executor();
        executor->ExecSqlStmts(FinishedCall());
        EXPECT_TRUE(executor->WaitIdle(20s));
        return Select("*", "KivoCallNotes");
    };
    Rows strict = run();
    EXPECT_EQ(sink_.errors(), std::vector<std::string>{});
    ASSERT_EQ(strict.size(), 2u) << "the summary row and the leg row";

    server->Query("SET GLOBAL sql_mode = ''");
    // A global sql_mode applies only to connections opened after the change. Reading the settings
    // again replaces the handle, so the second run connects anew and really gets the empty mode.
    ReadSettings();
    Rows lenient = run();
    // The server is shared with the tests that follow, so the mode goes back to its default. No
    // ASSERT stands between the two changes, as it could return early and skip this line.
    server->Query("SET GLOBAL sql_mode = DEFAULT");
    EXPECT_EQ(sink_.errors(), std::vector<std::string>{});
    EXPECT_EQ(lenient, strict);
    const std::string date_column = yeastar() ? "datetime" : "calldate";
    // "Mobile" sorts before "Mobile CallBack Stage # 2", so the first row is the summary.
    EXPECT_EQ(Select(date_column, "KivoCallNotes").at(0).at(0), FormatCallDate(model_.calls[0].startTime))
        << "the summary row is dated with the call's start, in local time";
}

// Three independent statements with a broken one in the middle. The rows on both sides of it must
// be stored and exactly one error reported, with the server's code, SQL state and message.
TEST_P(CdrDatabaseTest, FailingStatementDoesNotStopTheOthers) {
    auto row = [&](const std::string& notes) {
        model::SqlStmt stmt;
        // The table name is quoted into the text because an identifier can't be bound; the note is
        // bound as a value.
        stmt.text = "INSERT INTO " + QuoteIdentifier(table()) + " (KivoCallNotes) VALUES (?)";
        stmt.values.emplace_back(notes);
        return stmt;
    };
    model::KivoCall call;
    call.sqlStmts = {row("first"), {"DELETE FROM `no_such_table` WHERE src = ?", {std::string("201")}}, row("third")};
    auto executor = Executor();
    executor->ExecSqlStmts(call);
    ASSERT_TRUE(executor->WaitIdle(20s));
    EXPECT_EQ(Select("KivoCallNotes", "KivoCallNotes"), (Rows{{"first"}, {"third"}}));
    EXPECT_EQ(sink_.errors(), std::vector<std::string>{"(ExecSqlStmts) Error 1146 (42S02): Table "
                                                       "'asteriskcdrdb.no_such_table' doesn't exist"});
    auto debug = sink_.debug();
    ASSERT_EQ(debug.size(), 3u);
    // The debug line shows the statement with its placeholder, followed by the bound values in
    // brackets. The failing statement appears too, since it is shown before it runs.
    EXPECT_EQ(debug[1], "DELETE FROM `no_such_table` WHERE src = ? [\"201\"]");
}

// An abandoned switch leg: after the wait the exchange's row goes and a "(failed attempt)" leg row
// takes its place, built from the leg as it was at hand-over.
TEST_P(CdrDatabaseTest, AbandonedSwitchLegIsWrittenAfterTheDelay) {
    ExchangeRows();
    // Short enough to keep the test quick, but long enough for the Select below to look at the
    // table before the rows change.
    auto executor = Executor(300ms);
    model::KivoSegment leg = *calling_;
    executor->PrintDelayCDRData(leg, model_.calls[0]);
    calling_->stageCount = 9;  // later changes do not reach the rows
    EXPECT_EQ(Select("KivoCallNotes", "KivoCallNotes").size(), 3u) << "nothing happens before the delay";
    // WaitIdle also covers the delayed work, so no separate sleep is needed.
    ASSERT_TRUE(executor->WaitIdle(20s));
    EXPECT_EQ(sink_.errors(), std::vector<std::string>{});
    // The two exchange rows left have empty notes and sort first, which puts the new leg row at
    // the back. Its text must say Stage # 2, the count at hand-over, and not 9.
    auto rows = Select("KivoCallNotes, amaflags", "KivoCallNotes");
    ASSERT_EQ(rows.size(), 3u) << "one exchange row deleted, one leg row inserted";
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"Mobile CallBack (failed attempt) Stage # 2", "1"}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, CdrDatabaseTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Yeastar" : "Standard"; });

}  // namespace
}  // namespace quodex::cdr

namespace quodex::cdr {
namespace {

// The server goes away in the middle of the day: every statement fails and is reported, the
// executor carries on, and once the server is back the next call's rows land again.
class CdrServerDownTest : public CdrFixture {
  protected:
    // One layout is enough here, as the test is about the connection and not about the columns.
    CdrServerDownTest() : CdrFixture(false) {}
};

TEST_F(CdrServerDownTest, StatementsFailWhileTheServerIsDownAndLandOnceItIsBack) {
    auto executor = Executor();
    // A first call opens a connection that the executor keeps.
    executor->ExecSqlStmts(FinishedCall());
    ASSERT_TRUE(executor->WaitIdle(20s));
    ASSERT_EQ(sink_.errors(), std::vector<std::string>{});

    server->Kill();
    model::KivoCall call = FinishedCall();
    // The number of failures to expect is taken from the call itself, so it follows if the model
    // builds more or fewer statements.
    const std::size_t n = call.sqlStmts.size();
    executor->ExecSqlStmts(call);
    ASSERT_TRUE(executor->WaitIdle(60s));
    auto errors = sink_.errors();
    EXPECT_EQ(errors.size(), n) << "each statement reports its failure";
    // Codes starting with 20 come from the client library, such as 2002 for a failed connect or
    // 2006 for a lost server. A server-side error like 1146 would not match, so this shows that
    // the statements never got an answer.
    for (const auto& e : errors) EXPECT_EQ(e.rfind("(ExecSqlStmts) Error 20", 0), 0u) << e;

    ASSERT_TRUE(server->Restart()) << server->error();
    // Removes what the first call stored, so that rows found at the end can only come from the
    // call sent after the restart. The tables are not created again; they must have survived the
    // kill.
    server->Query(std::string("TRUNCATE TABLE ") + table(), kDatabase);
    executor->ExecSqlStmts(FinishedCall());
    ASSERT_TRUE(executor->WaitIdle(20s));
    // The sink keeps the earlier errors, so an unchanged count means the last call added none.
    EXPECT_EQ(sink_.errors().size(), n) << "no new failure";
    EXPECT_FALSE(Select("KivoCallNotes", "KivoCallNotes").empty());
}

}  // namespace
}  // namespace quodex::cdr

namespace quodex::cdr {
namespace {

// The call-model scenarios that end calls, replayed through the real dispatcher with this
// executor behind it: what the exchange's table holds afterwards.
class ScenarioRowsTest : public CdrFixture {
  protected:
    ScenarioRowsTest() : CdrFixture(false) {}

    // Runs a scenario file with a real executor and returns the rows it leaves. The fixture has
    // just emptied the table and no exchange rows are added, so what comes back was inserted by
    // this server.
    Rows Replay(const std::string& scenario) {
        auto executor = Executor(100ms);
        {
            // The capture ends with this block, before the results are checked. The runner gets a
            // plain pointer, so the executor is created outside the block and lives on to finish
            // its queue.
            quodex::testing::LogCapture quiet;
            scenarios::ScenarioRunner(QUODEX_SOURCE_DIR "/tests/scenarios/" + scenario, executor.get()).Run();
        }
        EXPECT_TRUE(executor->WaitIdle(20s));
        EXPECT_EQ(sink_.errors(), std::vector<std::string>{});
        Rows rows = Select("src, dst, channel, dstchannel, lastapp, amaflags, KivoCallUniqueID, KivoCallNotes",
                           "lastapp, KivoCallNotes");
        // Call ids the server generates change from run to run.
        static const std::regex kGenerated("[0-9]{19}[A-Z]{2}");
        // A generated ID is 19 digits and two capital letters and becomes "<call id>". An ID
        // chosen by a client, such as q100, doesn't fit the pattern and stays visible for
        // comparison.
        for (auto& row : rows)
            for (auto& value : row) value = std::regex_replace(value, kGenerated, "<call id>");
        return rows;
    }
};

// The request's own ID, q100, must be on both rows, the summary first because Dial sorts before
// KivoCallBack.
TEST_F(ScenarioRowsTest, QuickDialLeavesItsLegAndTheSummary) {
    EXPECT_EQ(Replay("quick_dial.scn"),
              (Rows{{"201", "0301234567", "", "", "Dial", "3", "q100", "IPPhone"},
                    {"201", "0301234567", "Local/201@from-internal-00000030;2", "SIP/201-00000032", "KivoCallBack",
                     "1", "q100", "IPPhone CallBack Stage # 0"}}));
}

// The client chose no ID here, so both rows show the placeholder. The new leg runs on the web
// phone's channel directly, without a Local pair, and its dstchannel stays empty.
TEST_F(ScenarioRowsTest, CallSwitchLeavesTheNewLegAndTheSummary) {
    EXPECT_EQ(Replay("call_switch.scn"),
              (Rows{{"201", "202", "", "", "Dial", "3", "<call id>", "WebPhone"},
                    {"201", "202", "SIP/webrtc201-00000042", "", "KivoCallBack", "1", "<call id>",
                     "WebPhone CallBack Stage # 1"}}));
}

}  // namespace
}  // namespace quodex::cdr
