/*
 * Builds the SQL that corrects the exchange's call-detail rows for finished legs and calls, in one
 * of two table layouts. SegmentValues and CallValues turn the live model into column texts, and
 * LegStmts passes them to the builder of the layout, which deletes or marks the exchange's rows
 * and, for some legs, inserts a new one. Nothing is executed here: statements are returned, or
 * PrintCDRData and AddSqlStmt append them to the sqlStmts of the matching call in the model. Their
 * order matters, as a DELETE has to run ahead of the INSERT that replaces its row.
 */
#include "activecalls/cdr/cdr_statements.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <utility>

#include "activecalls/model/call_model.hpp"
#include "configs/settings.hpp"

namespace quodex::cdr {
namespace {

using model::ChannelPtr;
using model::KivoCall;
using model::KivoSegment;
using model::SqlStmt;
using model::SqlValue;

// Row markers: amaflags "3" is a row still awaiting correction, "1" one written or corrected here.
constexpr std::string_view kAwaiting = "3";
// The DELETEs built for legs match only amaflags "3", so rows inserted with this mark survive the
// clean-up of a later leg.
constexpr std::string_view kCorrected = "1";
// Goes into lastapp in the standard layout and into calltype in the Yeastar one, where the
// clean-ups also use it to spare the server's own rows.
constexpr std::string_view kCallBack = "KivoCallBack";
constexpr std::string_view kDirectCallNote = "Direct Call Stage # 0";
// The largest signed 32-bit value; CdrSeconds turns anything from here up into 0.
constexpr long long kMaxSeconds = 2147483647;

// The name goes into the statement text as it is, so it must be a fixed column name; the value is
// bound.
struct Column {
    std::string_view name;
    std::string value;
};

// Columns src "101" and dst "202" give the column list "src, dst", the marks "?, ?" and the values
// "101" and "202" in that order. Numbers such as the duration are bound as text too, and MySQL
// converts them to the column's type.
SqlStmt InsertRow(std::string_view table, std::initializer_list<Column> columns) {
    SqlStmt stmt;
    std::string names;
    std::string marks;
    for (const Column& c : columns) {
        if (!names.empty()) {
            names.append(", ");
            marks.append(", ");
        }
        names.append(c.name);
        marks.push_back('?');
        stmt.values.emplace_back(c.value);
    }
    stmt.text = fmt::format("INSERT INTO {} ({}) VALUES ({})", QuoteIdentifier(table), names, marks);
    return stmt;
}

// `text` holds "{}" where the table name goes.
SqlStmt Statement(fmt::format_string<std::string> text, std::string_view table,
                  std::initializer_list<std::string_view> values) {
    // Values are bound in the order of the question marks. Nothing here compares the two counts,
    // so each caller must pass exactly one value per mark.
    SqlStmt stmt;
    stmt.text = fmt::format(text, QuoteIdentifier(table));
    for (std::string_view v : values) stmt.values.emplace_back(std::string(v));
    return stmt;
}

// A call ID matched anywhere inside clid: its own "%" and "_" must not act as wildcards.
std::string LikeContains(std::string_view id) {
    // The escape sign itself is escaped as well: "a_1!" becomes "a!_1!!". This only works in
    // statements that say ESCAPE '!'.
    std::string out;
    for (char c : id) {
        if (c == '!' || c == '%' || c == '_') out.push_back('!');
        out.push_back(c);
    }
    return out;
}

// A null channel gives an empty text, so a leg without channels still yields a value to bind.
std::string DeviceText(const ChannelPtr& ch, std::string_view key) {
    return std::string(ch ? ch->Get(key) : std::string_view());
}

// The channel that stands for the leg in the exchange's rows: the Local pair's ";2" half, else
// its ";1" half, else the real channel.
const ChannelPtr& LegChannel(const KivoSegment& seg) {
    // The result is a reference into the segment, valid only as long as the segment, and it is
    // null when the leg has no channel at all.
    if (seg.local2) return seg.local2;
    if (seg.local1) return seg.local1;
    return seg.Channel;
}

std::string CallBackNote(const KivoSegment& seg) {
    // A "Mobile" leg without a ";2" half is noted as "MobileIax CallBack", one with it as "Mobile
    // CallBack"; "Phone" becomes "IPPhone CallBack", and other types keep their name.
    std::string type = seg.Type.str();
    if (type == "Mobile" && !seg.local2) type = "MobileIax";
    if (type == "Phone") type = "IPPhone";
    return type + " CallBack";
}

SqlStmt StandardLegRow(std::string_view table, const SegmentCDRValues& s, const CallCDRValues& c,
                       const std::string& note, bool with_dstchannel) {
    // Without a destination channel the column is left out altogether, so the table's default
    // applies instead of an empty or repeated name.
    if (with_dstchannel) {
        return InsertRow(table, {{"calldate", s.SCDRcalldate},
                                 {"src", c.CDRsrc},
                                 {"dst", c.CDRdst},
                                 {"channel", s.SCDRchannel},
                                 {"dstchannel", s.SCDRdstchannel},
                                 {"uniqueid", s.SCDRuniqueid},
                                 {"lastapp", std::string(kCallBack)},
                                 {"lastdata", s.SCDRlastdata},
                                 {"duration", s.SCDRduration},
                                 {"billsec", s.SCDRbillsec},
                                 {"disposition", s.SCDRdisposition},
                                 {"amaflags", std::string(kCorrected)},
                                 {"KivoCallUniqueID", c.ID},
                                 {"KivoCallNotes", note}});
    }
    return InsertRow(table, {{"calldate", s.SCDRcalldate},
                             {"src", c.CDRsrc},
                             {"dst", c.CDRdst},
                             {"channel", s.SCDRchannel},
                             {"uniqueid", s.SCDRuniqueid},
                             {"lastapp", std::string(kCallBack)},
                             {"lastdata", s.SCDRlastdata},
                             {"duration", s.SCDRduration},
                             {"billsec", s.SCDRbillsec},
                             {"disposition", s.SCDRdisposition},
                             {"amaflags", std::string(kCorrected)},
                             {"KivoCallUniqueID", c.ID},
                             {"KivoCallNotes", note}});
}

// Carries the same values as the standard row under this layout's column names: calldate becomes
// datetime, billsec becomes billable, the two channels go to srctrunk and dstrunk, and the
// call-back mark moves from lastapp to calltype.
SqlStmt YeastarLegRow(std::string_view table, const SegmentCDRValues& s, const CallCDRValues& c,
                      const std::string& note) {
    return InsertRow(table, {{"datetime", s.SCDRcalldate},
                             {"src", c.CDRsrc},
                             {"dst", c.CDRdst},
                             {"srctrunk", s.SCDRchannel},
                             {"dstrunk", s.SCDRdstchannel},
                             {"uniqueid", s.SCDRuniqueid},
                             {"calltype", std::string(kCallBack)},
                             {"lastdata", s.SCDRlastdata},
                             {"duration", s.SCDRduration},
                             {"billable", s.SCDRbillsec},
                             {"disposition", s.SCDRdisposition},
                             {"amaflags", std::string(kCorrected)},
                             {"KivoCallUniqueID", c.ID},
                             {"KivoCallNotes", note}});
}

// A mobile leg with a ";2" half and stage count 2 gives "Mobile CallBack Stage # 2".
std::string StageNote(const SegmentCDRValues& s) {
    return s.SCDRcallbacknote + " Stage # " + s.SCDRstageCount;
}

std::string FailedAttemptNote(const SegmentCDRValues& s) {
    return s.SCDRcallbacknote + " (failed attempt) Stage # " + s.SCDRstageCount;
}

bool IsDeviceLeg(const KivoSegment& seg) {
    return seg.Channel && seg.Channel->IsChannel() && (seg.Type == "WebPhone" || seg.Type == "Mobile");
}

LegRecord StandardLeg(std::string_view table, const KivoSegment& seg, const SegmentCDRValues& s,
                      const CallCDRValues& c) {
    // For a Local pair the exchange's Dial row is found by both channel names. It is replaced when
    // the ";2" half is known; with only the ";1" half it is deleted, no row takes its place and
    // the call's device is not set.
    if (seg.local2 || seg.local1) {
        LegRecord rec;
        rec.stmts.push_back(
            Statement("DELETE FROM {} WHERE channel = ? AND dstchannel = ? AND lastapp = ? AND amaflags = ?",
                      table, {s.SCDRchannel, s.SCDRdstchannel, "Dial", kAwaiting}));
        if (seg.local2) {
            rec.stmts.push_back(StandardLegRow(table, s, c, StageNote(s), true));
            rec.set_device = true;
        }
        return rec;
    }
    // Such a leg has no Local half, so SegmentValues fills both channel texts with the same name.
    // The row is therefore found by channel and uniqueid, and the new one is written without
    // dstchannel.
    if (IsDeviceLeg(seg)) {
        return {
            {Statement("DELETE FROM {} WHERE channel = ? AND uniqueid = ? AND lastapp = ? AND amaflags = ?",
                       table, {s.SCDRchannel, s.SCDRuniqueid, "Dial", kAwaiting}),
             StandardLegRow(table, s, c, StageNote(s), false)},
            true};
    }
    // The exchange's own row of a call it set up itself only needs to be marked as seen; a row
    // that cannot be changed is left as it is.
    return {
        {Statement("UPDATE IGNORE {} SET amaflags = ?, KivoCallUniqueID = ?, KivoCallNotes = ? "
                   "WHERE channel = ? AND dstchannel = ? AND lastapp = ? AND amaflags = ?",
                   table,
                   {kCorrected, c.ID, kDirectCallNote, c.CDRchannel, c.CDRdstchannel, "Dial", kAwaiting})},
        false};
}

// calltype may be NULL on the exchange's rows; those are not the server's rows either.
LegRecord YeastarLeg(std::string_view table, const KivoSegment& seg, const SegmentCDRValues& s,
                     const CallCDRValues& c) {
    if (seg.local2 || IsDeviceLeg(seg)) {
        // The null-safe <=> matters here: for a NULL calltype it gives 0, so NOT makes the
        // condition true and the row is deleted. A plain <> would give NULL and leave the row in
        // place. The second DELETE removes the ManagerBridge row whose lastdata names the leg's
        // real channel.
        return {{Statement("DELETE FROM {} WHERE uniqueid = ? AND src = ? AND amaflags = ? "
                           "AND NOT (calltype <=> ?)",
                           table, {s.SCDRuniqueid, s.SCDRextension, kAwaiting, kCallBack}),
                 Statement("DELETE FROM {} WHERE lastdata = ? AND src = ? AND amaflags = ? "
                           "AND NOT (calltype <=> ?) AND lastapp = ?",
                           table, {s.SCDRdstchannel, s.SCDRextension, kAwaiting, kCallBack, "ManagerBridge"}),
                 YeastarLegRow(table, s, c, StageNote(s))},
                true};
    }
    // Reached only when the ";2" half is missing. The extension is matched against dst instead of
    // src, and no new row is inserted.
    if (seg.local1) {
        return {{Statement("DELETE FROM {} WHERE uniqueid = ? AND dst = ? AND amaflags = ? "
                           "AND NOT (calltype <=> ?)",
                           table, {s.SCDRuniqueid, s.SCDRextension, kAwaiting, kCallBack})},
                false};
    }
    // Uses the call's values, not the leg's. Since amaflags "3" is part of the condition, a
    // further leg of the same call finds the row already marked "1" and changes nothing. The call
    // ID goes into clid and the note into accountcode, unlike in the inserted rows.
    return {{Statement("UPDATE IGNORE {} SET amaflags = ?, clid = ?, accountcode = ? "
                       "WHERE uniqueid = ? AND src = ? AND dst = ? AND amaflags = ? AND NOT (calltype <=> ?)",
                       table,
                       {kCorrected, c.ID, kDirectCallNote, c.CDRuniqueid, c.CDRsrc, c.CDRdst, kAwaiting,
                        kCallBack})},
            false};
}

// The text of an error whose channel is named.
Error ChannelError(const ChannelPtr& channel, const Error& err) {
    return Error::New(fmt::format("(AddSqlStmt) (Channel = {}) {}", model::ChannelName(channel), err.text()));
}

}  // namespace

CdrLayout LayoutOf(const configs::Settings& settings) {
    return {settings.flavour()->Yeastar, settings.cdr_db()->Table};
}

// A table name cannot be a bound parameter, so it is quoted into the text, and a backtick inside
// it is doubled so that it cannot end the name. A dot is not special: "db.cdr" would be taken as
// one table name, not as a database and a table.
std::string QuoteIdentifier(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out.push_back('`');
        out.push_back(c);
    }
    out.push_back('`');
    return out;
}

std::string FormatCallDate(model::TimePoint t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    // The date is in the process's local time zone. The reentrant localtime_r is used because the
    // plain one shares a static buffer between threads. Years count from 1900 and months from 0,
    // so 124 and 0 print as 2024-01.
    std::tm local{};
    localtime_r(&tt, &local);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Whole seconds, cut off and not rounded: 1.9 s gives 1 and 0.9 s gives 0. A missing start, the
// not-answered mark, a start later than now and a span of kMaxSeconds or more all give 0 as well,
// so the result is never negative.
long long CdrSeconds(const std::optional<model::TimePoint>& since, model::TimePoint now) {
    if (!since || *since == model::kNotAnswered) return 0;
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
    if (secs < 1 || secs >= kMaxSeconds) return 0;
    return secs;
}

CallCDRValues CallValues(const KivoCall& call, std::string_view table, model::TimePoint now) {
    CallCDRValues v;
    v.CDRtable = std::string(table);
    v.CDRcalldate = FormatCallDate(call.startTime);
    v.CDRsrc = call.CallingParty ? call.CallingParty->Extension.str() : std::string();
    v.CDRdst = call.CalledParty ? call.CalledParty->Extension.str() : std::string();
    v.CDRchannel = call.CDRchannelname;
    v.CDRdstchannel = call.CalledParty ? model::ChannelName(call.CalledParty->Channel) : std::string();
    v.CDRuniqueid = call.CDRcallid;
    v.CDRduration = std::to_string(CdrSeconds(call.startTime, now));
    // The billed seconds also decide the disposition, so a call answered less than one second ago
    // is recorded as "NO ANSWER". SegmentValues applies the same rule to a leg.
    long long billsec = CdrSeconds(call.answerTime, now);
    v.CDRbillsec = std::to_string(billsec);
    v.CDRdisposition = billsec > 0 ? "ANSWERED" : "NO ANSWER";
    v.CDRMixMonitorFilename = call.callRecordingCDRFilename();
    v.ID = call.ID;
    v.WhatDevices = call.WhatDevices();
    return v;
}

SegmentCDRValues SegmentValues(const KivoSegment& seg, std::string_view table, model::TimePoint now) {
    SegmentCDRValues v;
    v.SCDRtable = std::string(table);
    // A leg that never started gets the clock's epoch as its date, which is 1970-01-01 00:00:00 in
    // UTC, and a duration of 0.
    v.SCDRcalldate = FormatCallDate(seg.startTime.value_or(model::TimePoint{}));
    v.SCDRextension = seg.Extension;
    v.SCDRlastdata = seg.Extension;
    // The channel and the uniqueid below come from the same LegChannel, while dstchannel names the
    // real channel. For a full Local pair that means the ";2" half on one side and the device on
    // the other.
    v.SCDRchannel = model::ChannelName(LegChannel(seg));
    v.SCDRdstchannel = model::ChannelName(seg.Channel);
    v.SCDRuniqueid = DeviceText(LegChannel(seg), "callid");
    v.SCDRduration = std::to_string(CdrSeconds(seg.startTime, now));
    long long billsec = CdrSeconds(seg.answerTime, now);
    v.SCDRbillsec = std::to_string(billsec);
    v.SCDRdisposition = billsec > 0 ? "ANSWERED" : "NO ANSWER";
    v.SCDRcallbacknote = CallBackNote(seg);
    v.SCDRstageCount = std::to_string(seg.stageCount);
    return v;
}

// Mind the order: channel2 is matched against the channel column and channel1 against lastdata.
// Swapped arguments would raise no error and simply miss the row.
SqlStmt BridgeCleanupStmt(std::string_view table, std::string_view channel2, std::string_view channel1) {
    return Statement("DELETE FROM {} WHERE channel = ? AND lastdata = ? AND lastapp = ?", table,
                     {channel2, channel1, "ManagerBridge"});
}

SqlStmt YeastarSwitchLegCleanupStmt(std::string_view table, const KivoCall& call,
                                    const KivoSegment& switch_leg) {
    // The extension is bound twice, since both src and dst must equal it. The call ID must not be
    // empty: the pattern would then be '%%', which fits any clid that is not NULL, leaving only
    // the extension to narrow the DELETE.
    return Statement("DELETE FROM {} WHERE clid LIKE CONCAT('%', ?, '%') ESCAPE '!' AND src = ? AND dst = ?",
                     table, {LikeContains(call.ID), switch_leg.Extension, switch_leg.Extension});
}

SqlStmt YeastarCallingPartyCleanupStmt(std::string_view table, const KivoCall& call,
                                       const KivoSegment& calling) {
    // Matches on src alone, so it removes rows of this call from the calling extension to any
    // destination. The call ID must not be empty here either.
    return Statement("DELETE FROM {} WHERE clid LIKE CONCAT('%', ?, '%') ESCAPE '!' AND src = ?", table,
                     {LikeContains(call.ID), calling.Extension});
}

// One row for the whole call, with the devices as its note. Unlike the leg rows it is inserted
// with amaflags "3". The recording file name is written only in the standard layout, and calltype
// "KivoCall" only in the Yeastar one.
SqlStmt CallSummaryStmt(const CdrLayout& layout, const KivoCall& call, model::TimePoint now) {
    CallCDRValues c = CallValues(call, layout.table, now);
    if (layout.yeastar) {
        return InsertRow(layout.table, {{"datetime", c.CDRcalldate},
                                        {"src", c.CDRsrc},
                                        {"dst", c.CDRdst},
                                        {"lastapp", "Dial"},
                                        {"duration", c.CDRduration},
                                        {"billable", c.CDRbillsec},
                                        {"disposition", c.CDRdisposition},
                                        {"amaflags", std::string(kAwaiting)},
                                        {"KivoCallUniqueID", c.ID},
                                        {"KivoCallNotes", c.WhatDevices},
                                        {"calltype", "KivoCall"},
                                        {"uniqueid", c.CDRuniqueid}});
    }
    return InsertRow(layout.table, {{"calldate", c.CDRcalldate},
                                    {"src", c.CDRsrc},
                                    {"dst", c.CDRdst},
                                    {"lastapp", "Dial"},
                                    {"duration", c.CDRduration},
                                    {"billsec", c.CDRbillsec},
                                    {"disposition", c.CDRdisposition},
                                    {"amaflags", std::string(kAwaiting)},
                                    {"recordingfile", c.CDRMixMonitorFilename},
                                    {"KivoCallUniqueID", c.ID},
                                    {"KivoCallNotes", c.WhatDevices},
                                    {"uniqueid", c.CDRuniqueid}});
}

LegRecord LegStmts(const CdrLayout& layout, const KivoSegment& seg, const KivoCall& call,
                   model::TimePoint now) {
    // Leg and call values are computed from the same moment, so their durations fit together.
    SegmentCDRValues s = SegmentValues(seg, layout.table, now);
    CallCDRValues c = CallValues(call, layout.table, now);
    return layout.yeastar ? YeastarLeg(layout.table, seg, s, c) : StandardLeg(layout.table, seg, s, c);
}

// Both the real channel and the ";2" half are needed, because the clean-up identifies the row
// through values taken from them.
bool HasDelayCDRData(const KivoSegment& seg) {
    return seg.Channel && seg.local2;
}

std::vector<SqlStmt> DelayCDRStmts(const CdrLayout& layout, const KivoSegment& seg, const KivoCall& call,
                                   model::TimePoint now) {
    if (!HasDelayCDRData(seg)) return {};
    SegmentCDRValues s = SegmentValues(seg, layout.table, now);
    CallCDRValues c = CallValues(call, layout.table, now);
    if (layout.yeastar) {
        // Unlike the DELETEs in YeastarLeg, this one does not look at calltype; the mark "3" alone
        // keeps corrected rows out of it.
        return {Statement("DELETE FROM {} WHERE uniqueid = ? AND src = ? AND amaflags = ?", layout.table,
                          {s.SCDRuniqueid, s.SCDRextension, kAwaiting}),
                YeastarLegRow(layout.table, s, c, FailedAttemptNote(s))};
    }
    // No lastapp condition here, unlike in StandardLeg, so awaiting rows between these two
    // channels go whichever application wrote them.
    return {Statement("DELETE FROM {} WHERE channel = ? AND dstchannel = ? AND amaflags = ?", layout.table,
                      {s.SCDRchannel, s.SCDRdstchannel, kAwaiting}),
            StandardLegRow(layout.table, s, c, FailedAttemptNote(s), true)};
}

// Goes from the channel to its leg, from the leg to its call, and queues the statement there. When
// no leg is found, the request ID is read from the caller name of the ";1" half. On an error
// nothing is queued.
Error AddSqlStmt(model::CallModel& model, const ChannelPtr& channel, SqlStmt stmt) {
    model::SegmentPtr seg;
    Error seg_err;
    // A Local half is looked up through the pair it belongs to, and its kind decides the argument
    // position: second for ";1", third for ";2".
    if (channel && channel->IsLocal1()) {
        auto found = model.segments.FindLocal2(nullptr, channel, nullptr);
        seg = found.value;
        seg_err = found.err;
    } else if (channel && channel->IsLocal2()) {
        auto found = model.segments.FindLocal2(nullptr, nullptr, channel);
        seg = found.value;
        seg_err = found.err;
    } else {
        auto found = model.segments.Find(channel);
        seg = found.value;
        seg_err = found.err;
    }

    std::string call_id;
    if (!seg_err) {
        call_id = seg->ReqID;
    } else {
        // A leg this server originated carries its request id in the ";1" half's caller name.
        auto partner = model.CurrentChannels.FindLocal1(model::ChannelName(channel));
        if (!partner.ok())
            return Error::New(fmt::format("(AddSqlStmt) Could not find local1 channel for {}",
                                          model::ChannelName(channel)));
        std::string clidname(partner.value->Get("clidname"));
        bool marked = false;
        for (std::string_view marker :
             {model::kMarkerMobilePhone, model::kMarkerWebPhone, model::kMarkerIPPhone}) {
            if (std::string_view(clidname).starts_with(marker)) {
                // What follows the marker is the request ID: the marker plus "abc-1" gives
                // "abc-1".
                call_id = clidname.substr(marker.size());
                marked = true;
                break;
            }
        }
        // Without a marker the first lookup's error is reported, as the ";1" half had nothing to
        // add.
        if (!marked) return ChannelError(channel, seg_err);
    }

    // A leg may have an empty ReqID; its call is then searched by the leg itself.
    auto call = call_id.empty() ? model.calls.Find(seg) : model.calls.FindID(call_id);
    if (!call.ok()) return ChannelError(channel, call.err);
    model.calls[static_cast<std::size_t>(call.index)].sqlStmts.push_back(std::move(stmt));
    return {};
}

Error PrintCDRData(model::CallModel& model, const CdrLayout& layout, const model::SegmentPtr& seg,
                   const KivoCall& call, model::TimePoint now) {
    // A leg without a channel has no row to correct, so this is not an error.
    if (!seg || !seg->Channel) return {};
    // The values are read from the call passed in, but the statements must land on the model's
    // entry with the same ID. If that entry is gone, nothing is queued and the error names the
    // channel.
    auto live = model.calls.FindID(call.ID);
    if (!live.ok())
        return Error::New(
            fmt::format("(PrintCDRData) {} {}", model::ChannelName(seg->Channel), live.err.text()));
    LegRecord rec = LegStmts(layout, *seg, call, now);
    auto& stmts = model.calls[static_cast<std::size_t>(live.index)].sqlStmts;
    for (SqlStmt& stmt : rec.stmts) stmts.push_back(std::move(stmt));
    // Set only for legs that got a row of their own. It comes last because stmts refers into the
    // calls that are handed over here.
    if (rec.set_device) call.SetDevice(*seg, model.calls);
    return {};
}

}  // namespace quodex::cdr
