// Every statement of both table layouts, written out as text and bound values.
#include <algorithm>
#include <vector>

#include "cdr_fixture.hpp"

namespace quodex::cdr::testing {
namespace {

using Stmts = std::vector<SqlStmt>;

// The values follow the column order, 14 of each. The call's ID is therefore at index 12 and the
// note at index 13.
const std::string kStdLegInsert =
    "INSERT INTO `cdr` (calldate, src, dst, channel, dstchannel, uniqueid, lastapp, lastdata, "
    "duration, billsec, disposition, amaflags, KivoCallUniqueID, KivoCallNotes) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Same order of values as the standard insert under other column names: datetime for calldate,
// srctrunk and dstrunk for the two channels, calltype for lastapp and billable for billsec. One
// leg thus binds the same 14 values in either layout.
const std::string kYeastarLegInsert =
    "INSERT INTO `cdr` (datetime, src, dst, srctrunk, dstrunk, uniqueid, calltype, lastdata, "
    "duration, billable, disposition, amaflags, KivoCallUniqueID, KivoCallNotes) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Each helper returns a changed copy of calling_, so a test can use several kinds of leg side by
// side while the fixture's own segment keeps its Local pair.
class CdrStatementsTest : public CdrTest {
  protected:
    // The mobile app's own IAX channel, without a Local pair.
    model::KivoSegment MobileAppLeg() const {
        // The copy shares the channel records with calling_. Replacing the pointers below is
        // harmless to the fixture, whereas a Set on a shared record would show through in both.
        model::KivoSegment seg = *calling_;
        seg.local1 = nullptr;
        seg.local2 = nullptr;
        seg.Channel = Record("IAX2/KivoMobilePhone201-00000005", "1765792680.15");
        return seg;
    }
    model::KivoSegment WebPhoneLeg() const {
        // Starts from the mobile app leg to inherit the missing Local halves; the type and the
        // channel are then replaced.
        model::KivoSegment seg = MobileAppLeg();
        seg.Type = "WebPhone";
        seg.Channel = Record("SIP/webrtc-0000000d", "1765792680.14");
        return seg;
    }
    // An originate's ";1" half that dialled a desk phone (a device leg of the mobile or browser
    // phone would count as such in the Yeastar layout).
    model::KivoSegment Local1Leg() const {
        model::KivoSegment seg = *calling_;
        seg.Type = "Phone";
        seg.local2 = nullptr;
        return seg;
    }
    // Differs from Local1Leg in its Type alone, which stays "Mobile". In the Yeastar layout that
    // decides between a full set of statements and a single DELETE.
    model::KivoSegment MobileLocal1Leg() const {
        model::KivoSegment seg = *calling_;
        seg.local2 = nullptr;
        return seg;
    }
};

// The Local halves and the device decide the statements. A second half gives a DELETE and an
// INSERT with both channels, a first half alone gives just the DELETE, and a browser or mobile app
// leg without halves is matched by channel and uniqueid and inserted without dstchannel, so with
// 13 values. The direct leg updates the row that is already there. set_device is expected exactly
// where a row is inserted.
TEST_F(CdrStatementsTest, StandardLayoutLegs) {
    struct Case {
        const char* what;
        model::KivoSegment seg;
        Stmts want;
        bool set_device;
    } cases[] = {
        {"called back through a Local pair",
         *calling_,
         {Stmt("DELETE FROM `cdr` WHERE channel = ? AND dstchannel = ? AND lastapp = ? AND amaflags = ?",
               {"Local/0170@from-internal-0000000a;2", "SIP/trunk-0000000b", "Dial", "3"}),
          Stmt(kStdLegInsert, {"2026-12-15 11:58:00", "201", "202", "Local/0170@from-internal-0000000a;2",
                               "SIP/trunk-0000000b", "1765792680.11", "KivoCallBack", "201", "120", "60",
                               "ANSWERED", "1", "R1", "Mobile CallBack Stage # 2"})},
         true},
        {"only the first Local half",
         Local1Leg(),
         {Stmt("DELETE FROM `cdr` WHERE channel = ? AND dstchannel = ? AND lastapp = ? AND amaflags = ?",
               {"Local/0170@from-internal-0000000a;1", "SIP/trunk-0000000b", "Dial", "3"})},
         false},
        {"browser phone",
         WebPhoneLeg(),
         {Stmt("DELETE FROM `cdr` WHERE channel = ? AND uniqueid = ? AND lastapp = ? AND amaflags = ?",
               {"SIP/webrtc-0000000d", "1765792680.14", "Dial", "3"}),
          Stmt("INSERT INTO `cdr` (calldate, src, dst, channel, uniqueid, lastapp, lastdata, duration, "
               "billsec, disposition, amaflags, KivoCallUniqueID, KivoCallNotes) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {"2026-12-15 11:58:00", "201", "202", "SIP/webrtc-0000000d", "1765792680.14", "KivoCallBack",
                "201", "120", "60", "ANSWERED", "1", "R1", "WebPhone CallBack Stage # 2"})},
         true},
        {"mobile app",
         MobileAppLeg(),
         {Stmt("DELETE FROM `cdr` WHERE channel = ? AND uniqueid = ? AND lastapp = ? AND amaflags = ?",
               {"IAX2/KivoMobilePhone201-00000005", "1765792680.15", "Dial", "3"}),
          Stmt("INSERT INTO `cdr` (calldate, src, dst, channel, uniqueid, lastapp, lastdata, duration, "
               "billsec, disposition, amaflags, KivoCallUniqueID, KivoCallNotes) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {"2026-12-15 11:58:00", "201", "202", "IAX2/KivoMobilePhone201-00000005", "1765792680.15",
                "KivoCallBack", "201", "120", "60", "ANSWERED", "1", "R1", "MobileIax CallBack Stage # 2"})},
         true},
        {"direct call",
         *called_,
         {Stmt("UPDATE IGNORE `cdr` SET amaflags = ?, KivoCallUniqueID = ?, KivoCallNotes = ? "
               "WHERE channel = ? AND dstchannel = ? AND lastapp = ? AND amaflags = ?",
               {"1", "R1", "Direct Call Stage # 0", "SIP/trunk-0000000b", "SIP/202-0000000c", "Dial", "3"})},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // call_ supplies what the segment does not hold: the ID R1 and the other party's extension
        // 202. For the direct leg it also supplies the calling channel that is compared with the
        // channel column.
        LegRecord rec = LegStmts(standard_, c.seg, call_, kNow);
        // The vectors are compared in order, so the DELETE has to come before the INSERT. The new
        // row carries amaflags 1 while the DELETE asks for 3, so running the same pair again would
        // not remove the row inserted the first time.
        EXPECT_EQ(rec.stmts, c.want);
        EXPECT_EQ(rec.set_device, c.set_device);
    }
}

// Rows are found here by uniqueid and extension instead of by channel names. The null-safe
// operator matters in the condition: for a row whose calltype is NULL, NOT (calltype <=> ?) is
// true, while calltype <> ? would yield NULL and leave the row out.
TEST_F(CdrStatementsTest, YeastarLayoutLegs) {
    // Two DELETEs come before the INSERT. The first takes rows with the second half's call id,
    // ending in .11; the other takes ManagerBridge rows whose lastdata names the device channel
    // SIP/trunk-0000000b.
    const Stmts local_pair = {
        Stmt("DELETE FROM `cdr` WHERE uniqueid = ? AND src = ? AND amaflags = ? AND NOT (calltype <=> ?)",
             {"1765792680.11", "201", "3", "KivoCallBack"}),
        Stmt("DELETE FROM `cdr` WHERE lastdata = ? AND src = ? AND amaflags = ? AND NOT (calltype <=> ?) "
             "AND lastapp = ?",
             {"SIP/trunk-0000000b", "201", "3", "KivoCallBack", "ManagerBridge"}),
        Stmt(kYeastarLegInsert, {"2026-12-15 11:58:00", "201", "202", "Local/0170@from-internal-0000000a;2",
                                 "SIP/trunk-0000000b", "1765792680.11", "KivoCallBack", "201", "120", "60",
                                 "ANSWERED", "1", "R1", "Mobile CallBack Stage # 2"})};
    // The same three statements as for a Local pair. With no Local half to name, the IAX channel
    // fills both srctrunk and dstrunk, and its own call id ending in .15 is the uniqueid.
    const Stmts mobile_app = {
        Stmt("DELETE FROM `cdr` WHERE uniqueid = ? AND src = ? AND amaflags = ? AND NOT (calltype <=> ?)",
             {"1765792680.15", "201", "3", "KivoCallBack"}),
        Stmt("DELETE FROM `cdr` WHERE lastdata = ? AND src = ? AND amaflags = ? AND NOT (calltype <=> ?) "
             "AND lastapp = ?",
             {"IAX2/KivoMobilePhone201-00000005", "201", "3", "KivoCallBack", "ManagerBridge"}),
        Stmt(kYeastarLegInsert, {"2026-12-15 11:58:00", "201", "202", "IAX2/KivoMobilePhone201-00000005",
                                 "IAX2/KivoMobilePhone201-00000005", "1765792680.15", "KivoCallBack", "201",
                                 "120", "60", "ANSWERED", "1", "R1", "MobileIax CallBack Stage # 2"})};
    // The two legs with just a first half differ only in Type. "Mobile" yields both DELETEs and an
    // INSERT with the call id ending in .10, and "MobileIax" in the note because the second half
    // is missing. "Phone" yields one DELETE that looks for the extension in dst instead of src,
    // and set_device stays false.
    struct Case {
        const char* what;
        model::KivoSegment seg;
        Stmts want;
        bool set_device;
    } cases[] = {
        {"called back through a Local pair", *calling_, local_pair, true},
        {"mobile app", MobileAppLeg(), mobile_app, true},
        {"first Local half that reached a mobile number",
         MobileLocal1Leg(),
         {Stmt("DELETE FROM `cdr` WHERE uniqueid = ? AND src = ? AND amaflags = ? AND NOT (calltype <=> ?)",
               {"1765792680.10", "201", "3", "KivoCallBack"}),
          Stmt("DELETE FROM `cdr` WHERE lastdata = ? AND src = ? AND amaflags = ? AND NOT (calltype <=> ?) "
               "AND lastapp = ?",
               {"SIP/trunk-0000000b", "201", "3", "KivoCallBack", "ManagerBridge"}),
          Stmt(kYeastarLegInsert, {"2026-12-15 11:58:00", "201", "202", "Local/0170@from-internal-0000000a;1",
                                   "SIP/trunk-0000000b", "1765792680.10", "KivoCallBack", "201", "120", "60",
                                   "ANSWERED", "1", "R1", "MobileIax CallBack Stage # 2"})},
         true},
        {"only the first Local half",
         Local1Leg(),
         {Stmt("DELETE FROM `cdr` WHERE uniqueid = ? AND dst = ? AND amaflags = ? AND NOT (calltype <=> ?)",
               {"1765792680.10", "201", "3", "KivoCallBack"})},
         false},
        {"direct call",
         *called_,
         {Stmt("UPDATE IGNORE `cdr` SET amaflags = ?, clid = ?, accountcode = ? "
               "WHERE uniqueid = ? AND src = ? AND dst = ? AND amaflags = ? AND NOT (calltype <=> ?)",
               {"1", "R1", "Direct Call Stage # 0", "1765792680.12", "201", "202", "3", "KivoCallBack"})},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Segment kinds, call and time match those of the standard test, so any difference in the
        // result comes from the layout.
        LegRecord rec = LegStmts(yeastar_, c.seg, call_, kNow);
        EXPECT_EQ(rec.stmts, c.want);
        EXPECT_EQ(rec.set_device, c.set_device);
    }
}

// The summary describes the whole call, not a leg: it starts 125 seconds before kNow at 11:57:55
// and was answered 65 seconds before it. Its uniqueid is the call's CDRcallid and its note lists
// the devices. Both layouts bind 12 values, but not the same ones.
TEST_F(CdrStatementsTest, CallSummaryRowInBothLayouts) {
    EXPECT_EQ(
        CallSummaryStmt(standard_, call_, kNow),
        Stmt("INSERT INTO `cdr` (calldate, src, dst, lastapp, duration, billsec, disposition, amaflags, "
             "recordingfile, KivoCallUniqueID, KivoCallNotes, uniqueid) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {"2026-12-15 11:57:55", "201", "202", "Dial", "125", "65", "ANSWERED", "3", "out-201-202.wav",
              "R1", "Mobile + IPPhone", "1765792680.12"}));
    // This layout has no recording file among its columns and sets calltype to KivoCall instead.
    // From index 8 on, the values therefore stand at other positions than in the standard row.
    EXPECT_EQ(
        CallSummaryStmt(yeastar_, call_, kNow),
        Stmt("INSERT INTO `cdr` (datetime, src, dst, lastapp, duration, billable, disposition, amaflags, "
             "KivoCallUniqueID, KivoCallNotes, calltype, uniqueid) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {"2026-12-15 11:57:55", "201", "202", "Dial", "125", "65", "ANSWERED", "3", "R1",
              "Mobile + IPPhone", "KivoCall", "1765792680.12"}));
}

// Without an answer time the duration still runs from the start, giving 125, while the billed
// seconds fall to 0 and the disposition changes.
TEST_F(CdrStatementsTest, UnansweredCallSummary) {
    call_.answerTime.reset();
    call_.devices = 0;
    SqlStmt row = CallSummaryStmt(standard_, call_, kNow);
    // An assertion that ends the test, since the indexes below would read past the end of a
    // shorter list. In the standard row 4 is duration, 5 billsec, 6 disposition and 10 the note.
    ASSERT_EQ(row.values.size(), 12u);
    EXPECT_EQ(row.values[4], model::SqlValue(std::string("125")));
    EXPECT_EQ(row.values[5], model::SqlValue(std::string("0")));
    EXPECT_EQ(row.values[6], model::SqlValue(std::string("NO ANSWER")));
    // With no device flag set the note is bound as empty text, not as NULL.
    EXPECT_EQ(row.values[10], model::SqlValue(std::string("")));
}

// These DELETEs carry no amaflags condition, unlike those of the legs, so the channel names, the
// call's ID or the extensions alone limit what they remove.
TEST_F(CdrStatementsTest, CleanUpStatements) {
    EXPECT_EQ(BridgeCleanupStmt("cdr", "SIP/202-0000000c", "SIP/201-00000001"),
              Stmt("DELETE FROM `cdr` WHERE channel = ? AND lastdata = ? AND lastapp = ?",
                   {"SIP/202-0000000c", "SIP/201-00000001", "ManagerBridge"}));
    // Both src and dst must be the segment's own extension, here 201 twice. The calling party
    // variant below drops the dst condition and so matches rows to any destination.
    EXPECT_EQ(YeastarSwitchLegCleanupStmt("cdr", call_, *calling_),
              Stmt("DELETE FROM `cdr` WHERE clid LIKE CONCAT('%', ?, '%') ESCAPE '!' AND src = ? AND dst = ?",
                   {"R1", "201", "201"}));
    EXPECT_EQ(
        YeastarCallingPartyCleanupStmt("cdr", call_, *calling_),
        Stmt("DELETE FROM `cdr` WHERE clid LIKE CONCAT('%', ?, '%') ESCAPE '!' AND src = ?", {"R1", "201"}));
    // The call's id is matched as it is, never as a pattern of its own.
    call_.ID = "50%_off!";
    // The statement names '!' as its escape character, so each of %, _ and ! in the ID gets one in
    // front: 50%_off! becomes 50!%!_off!!. Leaving out the last rule would let an ID ending in !
    // escape the wildcard that CONCAT adds after it.
    EXPECT_EQ(YeastarCallingPartyCleanupStmt("cdr", call_, *calling_).values[0],
              model::SqlValue(std::string("50!%!_off!!")));
}

// The DELETE is wider than that of a normal leg, with no condition on lastapp or calltype. The
// INSERT is the usual leg row, with "(failed attempt)" added to the note ahead of the stage
// number.
TEST_F(CdrStatementsTest, AbandonedSwitchLegInBothLayouts) {
    EXPECT_EQ(DelayCDRStmts(standard_, *calling_, call_, kNow),
              (Stmts{Stmt("DELETE FROM `cdr` WHERE channel = ? AND dstchannel = ? AND amaflags = ?",
                          {"Local/0170@from-internal-0000000a;2", "SIP/trunk-0000000b", "3"}),
                     Stmt(kStdLegInsert,
                          {"2026-12-15 11:58:00", "201", "202", "Local/0170@from-internal-0000000a;2",
                           "SIP/trunk-0000000b", "1765792680.11", "KivoCallBack", "201", "120", "60",
                           "ANSWERED", "1", "R1", "Mobile CallBack (failed attempt) Stage # 2"})}));
    // The text differs from the standard layout only in the column names and in the DELETE, which
    // looks for the uniqueid ending in .11 and the extension.
    EXPECT_EQ(DelayCDRStmts(yeastar_, *calling_, call_, kNow),
              (Stmts{Stmt("DELETE FROM `cdr` WHERE uniqueid = ? AND src = ? AND amaflags = ?",
                          {"1765792680.11", "201", "3"}),
                     Stmt(kYeastarLegInsert,
                          {"2026-12-15 11:58:00", "201", "202", "Local/0170@from-internal-0000000a;2",
                           "SIP/trunk-0000000b", "1765792680.11", "KivoCallBack", "201", "120", "60",
                           "ANSWERED", "1", "R1", "Mobile CallBack (failed attempt) Stage # 2"})}));
    // Without a Local pair or without a channel there is nothing of the leg's own to write.
    model::KivoSegment no_pair = *calling_;
    // Only the copy loses its second half. Its first half is still set, which shows that one half
    // is not enough here.
    no_pair.local2 = nullptr;
    model::KivoSegment no_channel = *calling_;
    no_channel.Channel = nullptr;
    for (const auto& seg : {no_pair, no_channel}) {
        // The check and the statement lists have to agree in both layouts, so that a caller can
        // rely on HasDelayCDRData to know whether anything would be written.
        EXPECT_FALSE(HasDelayCDRData(seg));
        EXPECT_TRUE(DelayCDRStmts(standard_, seg, call_, kNow).empty());
        EXPECT_TRUE(DelayCDRStmts(yeastar_, seg, call_, kNow).empty());
    }
}

// Call data may travel only as bound values; the one configured text that enters a statement is
// the table name, as a quoted identifier. Quotes, a comment mark and a backtick in the ID and the
// extension make any value that slips into the text visible.
TEST_F(CdrStatementsTest, ValuesNeverEnterTheText) {
    call_.ID = "R1'); DROP TABLE cdr; -- \"`";
    calling_->Extension = "201' OR '1'='1";
    // Backticks inside the name are doubled and one is put at each end. The trailing backtick of
    // the name therefore shows up as three in the expected text below.
    const CdrLayout odd_table{false, "cdr`; DROP TABLE x; `"};
    // The calling leg must go in first, since the last check of this test takes all[1] to be its
    // INSERT. Seven statements are collected: two for this leg, one for the direct leg, the
    // summary, one cleanup and two for the abandoned leg.
    std::vector<SqlStmt> all = LegStmts(odd_table, *calling_, call_, kNow).stmts;
    for (const auto& s : LegStmts(odd_table, *called_, call_, kNow).stmts) all.push_back(s);
    all.push_back(CallSummaryStmt(odd_table, call_, kNow));
    all.push_back(YeastarCallingPartyCleanupStmt(odd_table.table, call_, *calling_));
    for (const auto& s : DelayCDRStmts(odd_table, *calling_, call_, kNow)) all.push_back(s);
    for (const auto& s : all) {
        SCOPED_TRACE(s.text);
        EXPECT_TRUE(s.text.find("`cdr``; DROP TABLE x; ```") != std::string::npos);
        // These two fragments, each with its quote, come from the changed ID and extension and
        // occur nowhere in the fixed statement text.
        EXPECT_EQ(s.text.find("R1'"), std::string::npos);
        EXPECT_EQ(s.text.find("OR '1'"), std::string::npos);
        // One placeholder per bound value.
        EXPECT_EQ(static_cast<std::size_t>(std::count(s.text.begin(), s.text.end(), '?')), s.values.size());
    }
    // Index 12 is KivoCallUniqueID in the leg INSERT. The ID has to arrive there unchanged, as a
    // bound value needs no escaping.
    EXPECT_EQ(all[1].values[12], model::SqlValue(call_.ID));
}

}  // namespace
}  // namespace quodex::cdr::testing
