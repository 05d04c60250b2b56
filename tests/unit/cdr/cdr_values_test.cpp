// The values the statements bind: dates, durations and their bounds, notes, quoting.
#include "cdr_fixture.hpp"

namespace quodex::cdr::testing {
namespace {

// Formatting uses the process time zone, which the fixture holds at UTC+2.
TEST_F(CdrTest, CallDateIsLocalTimeWithoutOffset) {
    using std::chrono::sys_days;
    // 00:40 UTC plus two hours is 02:40 on the same day; the text carries no zone mark.
    EXPECT_EQ(FormatCallDate(sys_days{std::chrono::year{2026} / 12 / 15} + 40min), "2026-12-15 02:40:00");
    // Fractions are dropped, and the local date may be the next day (and year).
    EXPECT_EQ(FormatCallDate(sys_days{std::chrono::year{2026} / 12 / 31} + 23h + 30min + 999ms),
              "2027-01-01 01:30:00");
}

// A value out of range becomes 0 and is not cut down to the limit: 2147483646 seconds are kept,
// while one more gives 0. The same goes for a start after kNow, where the difference would be
// negative. Both an empty optional and kNotAnswered count as no time at all.
TEST_F(CdrTest, SecondsAreBoundedToWhatTheColumnsHold) {
    struct Case {
        const char* what;
        std::optional<TimePoint> since;
        long long want;
    } cases[] = {
        {"unset", std::nullopt, 0},
        {"not answered", model::kNotAnswered, 0},
        {"just now", kNow, 0},
        {"under a second", kNow - 999ms, 0},
        {"one second", kNow - 1s, 1},
        {"fraction dropped", kNow - 100s - 900ms, 100},
        {"in the future", kNow + 5s, 0},
        {"largest", kNow - std::chrono::seconds(2147483646), 2147483646},
        {"too large", kNow - std::chrono::seconds(2147483647), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CdrSeconds(c.since, kNow), c.want) << c.what;
}

// Everything is returned as text, the seconds included. Source and destination are the extensions
// of the two parties, and the destination channel comes from the called party's device channel.
TEST_F(CdrTest, CallValues) {
    CallCDRValues v = CallValues(call_, "cdr", kNow);
    EXPECT_EQ(v.CDRtable, "cdr");
    EXPECT_EQ(v.CDRcalldate, "2026-12-15 11:57:55");
    EXPECT_EQ(v.CDRsrc, "201");
    EXPECT_EQ(v.CDRdst, "202");
    EXPECT_EQ(v.CDRchannel, "SIP/trunk-0000000b");
    EXPECT_EQ(v.CDRdstchannel, "SIP/202-0000000c");
    EXPECT_EQ(v.CDRuniqueid, "1765792680.12");
    EXPECT_EQ(v.CDRduration, "125");
    EXPECT_EQ(v.CDRbillsec, "65");
    EXPECT_EQ(v.CDRdisposition, "ANSWERED");
    EXPECT_EQ(v.CDRMixMonitorFilename, "out-201-202.wav");
    EXPECT_EQ(v.ID, "R1");
    EXPECT_EQ(v.WhatDevices, "Mobile + IPPhone");

    // A called party without a channel record, a call that was never answered and is not a
    // second old.
    called_->Channel = nullptr;
    // Billed seconds and disposition follow the answer time alone, so the call reads as unanswered
    // although both segments still have the state "Up".
    call_.answerTime.reset();
    // 400 milliseconds are cut to 0 whole seconds, not rounded.
    call_.startTime = kNow - 400ms;
    v = CallValues(call_, "cdr", kNow);
    EXPECT_EQ(v.CDRdstchannel, "");
    EXPECT_EQ(v.CDRduration, "0");
    EXPECT_EQ(v.CDRbillsec, "0");
    EXPECT_EQ(v.CDRdisposition, "NO ANSWER");

    // A call with neither party set must not be dereferenced; its extensions come out as empty
    // text.
    model::KivoCall partyless;
    v = CallValues(partyless, "cdr", kNow);
    EXPECT_EQ(v.CDRsrc, "");
    EXPECT_EQ(v.CDRdst, "");
}

// Channel and uniqueid are taken together from the first record that exists: second Local half,
// first half, then the device channel. The destination stays the device channel, and lastdata
// repeats the extension.
TEST_F(CdrTest, SegmentValuesPreferTheLocalPairsSecondHalf) {
    SegmentCDRValues v = SegmentValues(*calling_, "cdr", kNow);
    EXPECT_EQ(v.SCDRcalldate, "2026-12-15 11:58:00");
    EXPECT_EQ(v.SCDRextension, "201");
    EXPECT_EQ(v.SCDRlastdata, "201");
    EXPECT_EQ(v.SCDRchannel, "Local/0170@from-internal-0000000a;2");
    EXPECT_EQ(v.SCDRdstchannel, "SIP/trunk-0000000b");
    EXPECT_EQ(v.SCDRuniqueid, "1765792680.11");
    EXPECT_EQ(v.SCDRduration, "120");
    EXPECT_EQ(v.SCDRbillsec, "60");
    EXPECT_EQ(v.SCDRdisposition, "ANSWERED");
    EXPECT_EQ(v.SCDRstageCount, "2");

    calling_->local2 = nullptr;
    // The marker kNotAnswered has to act like a missing answer time, giving 0 billed seconds and
    // NO ANSWER while State is still "Up".
    calling_->answerTime = model::kNotAnswered;
    v = SegmentValues(*calling_, "cdr", kNow);
    EXPECT_EQ(v.SCDRchannel, "Local/0170@from-internal-0000000a;1");
    EXPECT_EQ(v.SCDRuniqueid, "1765792680.10");
    EXPECT_EQ(v.SCDRbillsec, "0");
    EXPECT_EQ(v.SCDRdisposition, "NO ANSWER");

    // The segment has now lost both halves, one per step, which leaves the device channel as the
    // last choice.
    calling_->local1 = nullptr;
    v = SegmentValues(*calling_, "cdr", kNow);
    EXPECT_EQ(v.SCDRchannel, "SIP/trunk-0000000b");
    EXPECT_EQ(v.SCDRuniqueid, "1765792680.12");
}

// Only "Mobile" depends on the Local pair, becoming "MobileIax" without one. "Phone" is written as
// "IPPhone" either way, and the other types appear under their own name.
TEST_F(CdrTest, CallBackNoteNamesTheDevice) {
    struct Case {
        std::string type;
        bool local_pair;
        std::string want;
    } cases[] = {
        {"Mobile", false, "MobileIax CallBack"},  {"Mobile", true, "Mobile CallBack"},
        {"Phone", false, "IPPhone CallBack"},     {"Phone", true, "IPPhone CallBack"},
        {"WebPhone", false, "WebPhone CallBack"}, {"Out", true, "Out CallBack"},
    };
    for (const auto& c : cases) {
        calling_->Type = c.type;
        // local1 from the fixture stays set in every case, so the second half alone decides what
        // counts as a Local pair.
        calling_->local2 = c.local_pair ? Record("Local/1@x-1;2", "u") : nullptr;
        EXPECT_EQ(SegmentValues(*calling_, "cdr", kNow).SCDRcallbacknote, c.want) << c.type << c.local_pair;
    }
}

// Each backtick is doubled and the result enclosed in two more, so two of them become 2 * 2 + 2 =
// 6. A dot is not a separator: "asteriskcdrdb.cdr" stays one identifier and does not name a table
// in another database.
TEST_F(CdrTest, TableNameIsAQuotedIdentifier) {
    EXPECT_EQ(QuoteIdentifier("cdr"), "`cdr`");
    EXPECT_EQ(QuoteIdentifier("cdr`x"), "`cdr``x`");
    EXPECT_EQ(QuoteIdentifier("``"), "``````");
    EXPECT_EQ(QuoteIdentifier("asteriskcdrdb.cdr"), "`asteriskcdrdb.cdr`");
}

}  // namespace
}  // namespace quodex::cdr::testing
