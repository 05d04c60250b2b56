#pragma once
// The statements that correct the exchange's call-detail rows for the calls this server sets up
// (call-backs through Local channels, call switches, bridges made through the AMI). Every value,
// constants included, is bound to a "?" placeholder; only the configured table name is part of
// the text, as a quoted identifier.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activecalls/model/call.hpp"
#include "activecalls/model/segment.hpp"
#include "activecalls/model/sql_stmt.hpp"
#include "util/error.hpp"

namespace quodex::configs {
class Settings;
}
namespace quodex::model {
struct CallModel;
}

namespace quodex::cdr {

// Which table the rows go to and in which of the two column layouts.
struct CdrLayout {
    bool yeastar = false;
    std::string table;
};
// Read at every use, so that a configuration reload takes effect with the next statement.
CdrLayout LayoutOf(const configs::Settings& settings);

// `name` between backticks, every backtick inside doubled.
std::string QuoteIdentifier(std::string_view name);
// Local "YYYY-MM-DD HH:MM:SS": DATETIME columns take it in strict and non-strict mode alike,
// and it is how the exchange writes its own rows.
std::string FormatCallDate(model::TimePoint t);
// Whole seconds from `since` to `now`; 0 when `since` is unset or the not-answered mark, and when
// the result is below 1 or does not fit a signed 32-bit column.
long long CdrSeconds(const std::optional<model::TimePoint>& since, model::TimePoint now);

// The values of a call, as they are when the statement is built.
struct CallCDRValues {
    std::string CDRtable;
    std::string CDRcalldate;
    std::string CDRsrc;
    std::string CDRdst;
    std::string CDRchannel;
    std::string CDRdstchannel;
    std::string CDRuniqueid;
    std::string CDRduration;
    std::string CDRbillsec;
    std::string CDRdisposition;
    std::string CDRMixMonitorFilename;
    std::string ID;
    std::string WhatDevices;
};
CallCDRValues CallValues(const model::KivoCall& call, std::string_view table, model::TimePoint now);

// The values of one leg.
struct SegmentCDRValues {
    std::string SCDRtable;
    std::string SCDRcalldate;
    std::string SCDRextension;
    std::string SCDRlastdata;
    std::string SCDRchannel;
    std::string SCDRdstchannel;
    std::string SCDRuniqueid;
    std::string SCDRduration;
    std::string SCDRbillsec;
    std::string SCDRdisposition;
    std::string SCDRcallbacknote;
    std::string SCDRstageCount;
};
SegmentCDRValues SegmentValues(const model::KivoSegment& seg, std::string_view table, model::TimePoint now);

// --- Statements. ---

// The rows the exchange writes for a bridge made through the AMI (always the standard columns).
model::SqlStmt BridgeCleanupStmt(std::string_view table, std::string_view channel2,
                                 std::string_view channel1);
// Yeastar: the exchange's rows of the call for a switch leg that hung up.
model::SqlStmt YeastarSwitchLegCleanupStmt(std::string_view table, const model::KivoCall& call,
                                           const model::KivoSegment& switch_leg);
// Yeastar: the exchange's rows of the call for an originated calling party.
model::SqlStmt YeastarCallingPartyCleanupStmt(std::string_view table, const model::KivoCall& call,
                                              const model::KivoSegment& calling);
// The one row per call that sums it up, in the layout's columns.
model::SqlStmt CallSummaryStmt(const CdrLayout& layout, const model::KivoCall& call, model::TimePoint now);

// What a leg that hung up adds to its call.
struct LegRecord {
    std::vector<model::SqlStmt> stmts;
    bool set_device = false;  // the leg was one of the user's devices: mark it on the call
};
// `seg` must have a channel record.
LegRecord LegStmts(const CdrLayout& layout, const model::KivoSegment& seg, const model::KivoCall& call,
                   model::TimePoint now);

// A switch leg only leaves rows to write when it was reached through a Local pair.
bool HasDelayCDRData(const model::KivoSegment& seg);
// The two statements for an abandoned switch leg (none when HasDelayCDRData is false).
std::vector<model::SqlStmt> DelayCDRStmts(const CdrLayout& layout, const model::KivoSegment& seg,
                                          const model::KivoCall& call, model::TimePoint now);

// --- Collection on the live call (under the model lock). ---

// Attaches `stmt` to the call that `channel` belongs to.
Error AddSqlStmt(model::CallModel& model, const model::ChannelPtr& channel, model::SqlStmt stmt);
// Adds the statements of a leg that hung up to its live call (found by the ID of `call`, a copy).
Error PrintCDRData(model::CallModel& model, const CdrLayout& layout, const model::SegmentPtr& seg,
                   const model::KivoCall& call, model::TimePoint now);

}  // namespace quodex::cdr
