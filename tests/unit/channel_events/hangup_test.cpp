// The hang-up settlement: what a leg's hang-up does to its call, the CDR statements it collects
// and the channels it hangs up.
#include "activecalls/cdr/cdr_statements.hpp"
#include "handler_fixture.hpp"

namespace quodex::events::testing {
namespace {

using model::SegmentPtr;
using Texts = std::vector<std::string>;

// Sends Hangup events through the channel handler and follows a call to its end. A party's leg
// goes Down and loses its channel, and the call is removed once neither party has one. Meanwhile
// the call gathers DELETE and INSERT statements in sqlStmts, which go to the CDR executor at the
// end, while switch legs go to its delayed writer. Hang-ups of Local halves and switch legs show
// up as queued actions, so tests drain the queue before the step they examine. The order of the
// hang-ups decides what is written.
Texts StmtTexts(const std::vector<model::SqlStmt>& stmts) {
    Texts out;
    for (const auto& s : stmts) out.push_back(s.text);
    return out;
}

// Positions count from 0 in the order of the column list. at() throws on a position out of range
// and std::get throws on a value that is not a string, so a statement of the wrong shape fails the
// test.
std::string Value(const model::SqlStmt& stmt, std::size_t i) {
    return std::get<std::string>(stmt.values.at(i));
}

class HangupTest : public HandlerTest {
  protected:
    // 201 on SIP/201-00000001 calls 202 on SIP/202-00000002.
    void PlainCall() {
        calling_ = model_.segments.CreateNewSegment(NewChannel("SIP/201-00000001", "201"), users_).value;
        called_ = model_.segments.CreateNewSegment(NewChannel("SIP/202-00000002", "202"), users_).value;
        ASSERT_FALSE(model_.calls.CreateNewCall(calling_, called_));
    }

    // A leg reached through a Local pair whose ";1" half carries `clidname` (a device marker with
    // a request id) and whose ";2" half dials `device`. `n` tells the pair's names apart.
    // A follow-me pair carries the id of the call it was offered for on its ";1" half.
    SegmentPtr LocalLeg(const std::string& n, const std::string& ext, const std::string& clidname,
                        const std::string& device,
                        const std::string& local_name = "Local/0170@from-internal-",
                        const std::string& follow_me_id = "") {
        // The ";1" record and its id must be in place before the segment is made from the ";2"
        // half, because the leg takes its ReqID from ";1": either from the caller name, where
        // "KivoMobilePhoneR1" gives R1, or from the ReqID field set here.
        auto local1 = NewChannel(local_name + n + ";1", ext, clidname);
        if (!follow_me_id.empty()) local1->Set("ReqID", follow_me_id);
        auto local2 = NewChannel(local_name + n + ";2", ext);
        auto phone = NewChannel(device, "0170");
        auto seg = model_.segments.CreateNewSegmentLocal2(local2, phone, model_.CurrentChannels, users_);
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded here
        // and the pointer is returned all the same.
        EXPECT_TRUE(seg.ok()) << seg.err.text();
        return seg.value;
    }

    // 201 calls back through its mobile (request R1) and reaches 202.
    void CallBackCall() {
        calling_ = LocalLeg("0000000a", "201", "KivoMobilePhoneR1", "SIP/trunk-0000000b");
        called_ = model_.segments.CreateNewSegment(NewChannel("SIP/202-0000000c", "202"), users_).value;
        ASSERT_FALSE(model_.calls.CreateNewCall(calling_, called_));
        // The call takes over the request id of its calling leg. Tests rely on R1 to find the
        // call's entries in the registries and its id in the statements.
        ASSERT_EQ(Call().ID, "R1");
    }

    // These pointers keep the legs readable after the model has dropped them, so State, Channel
    // and Trying can still be checked. A second PlainCall() points them at the new legs.
    SegmentPtr calling_;
    SegmentPtr called_;
};

TEST_F(HangupTest, CallEndsWhenTheSecondPartyHangsUp) {
    PlainCall();
    ASSERT_FALSE(Hangup("SIP/201-00000001"));
    ASSERT_EQ(model_.calls.size(), 1u);
    EXPECT_EQ(Call().CallingParty, calling_);
    EXPECT_EQ(calling_->Channel, nullptr);
    EXPECT_EQ(calling_->State, "Down");
    EXPECT_EQ(Call().CalledParty->Channel->Get("Channel"), "SIP/202-00000002");
    // The first hang-up takes away a channel record but no segment: the gone party stays in the
    // call, Down and without a channel, until the other party leaves too.
    EXPECT_EQ(model_.segments.size(), 2u);
    EXPECT_EQ(model_.CurrentChannels.size(), 1u);
    EXPECT_EQ(Call().MarshalJSON(),
              R"({"ID":")" + Call().ID +
                  R"(","CallingParty":{"Extension":"201","MeetmeRoom":"","MeetmeUserNum":"","Type":"Phone",)"
                  R"("Trying":"","ReqID":"","State":"Down","Channel":""},"CalledParty":{"Extension":"202",)"
                  R"("MeetmeRoom":"","MeetmeUserNum":"","Type":"Phone","Trying":"","ReqID":"","State":"Up",)"
                  R"("Channel":"SIP/202-00000002"},"AnswerTime":0})");

    ASSERT_FALSE(Hangup("SIP/202-00000002"));
    EXPECT_TRUE(model_.calls.empty());
    EXPECT_TRUE(model_.calls.allocated());
    EXPECT_TRUE(model_.segments.empty());
    EXPECT_TRUE(model_.CurrentChannels.empty());
    // A direct call between two phones ends nothing else and writes nothing.
    EXPECT_TRUE(Actions().empty());
    EXPECT_TRUE(cdr_.executed.empty());
    EXPECT_TRUE(cdr_.delayed.empty());
}

TEST_F(HangupTest, PendingRequestsOfAnEndedCallLeaveTheRegistries) {
    CallBackCall();
    // A switch to the mobile number never originates, so nothing else would ever remove it.
    ASSERT_FALSE(model_.call_switches.New("R1", "MobileDial", "201"));
    ASSERT_FALSE(model_.call_switches.New("R1", "WebPhone", "202"));
    // It shares its extension with the first entry and its device with the second, so its ReqID
    // alone keeps it from being removed with them.
    ASSERT_FALSE(model_.call_switches.New("other-call", "WebPhone", "201"));
    ASSERT_FALSE(model_.quick_dials.New("R1", "201", "Mobile", "0612345678"));
    ASSERT_FALSE(Hangup("SIP/202-0000000c"));
    EXPECT_EQ(model_.call_switches.Entries().size(), 3u) << "the call still lives";
    ASSERT_FALSE(Hangup("SIP/trunk-0000000b"));
    ASSERT_TRUE(model_.calls.empty());
    auto left = model_.call_switches.Entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].ReqID, "other-call");
    EXPECT_TRUE(model_.quick_dials.Entries().empty());
}

TEST_F(HangupTest, StatementsAreExecutedOnlyWhenTheCallCollectedMoreThanOne) {
    // With 0 or 1 collected statements the end of the call writes nothing. With 2 it appends the
    // summary INSERT, so the executor receives 3.
    for (std::size_t collected : {0u, 1u, 2u}) {
        SCOPED_TRACE(collected);
        cdr_.executed.clear();
        PlainCall();
        for (std::size_t i = 0; i < collected; ++i)
            Call().sqlStmts.push_back({"DELETE " + std::to_string(i), {}});
        ASSERT_FALSE(Hangup("SIP/202-00000002"));
        ASSERT_FALSE(Hangup("SIP/201-00000001"));
        EXPECT_TRUE(model_.calls.empty());
        if (collected < 2) {
            EXPECT_TRUE(cdr_.executed.empty());
            continue;
        }
        // The executor takes the call by value, so its statements can be read here although the
        // model has already removed the call.
        ASSERT_EQ(cdr_.executed.size(), 1u);
        const auto& stmts = cdr_.executed[0].sqlStmts;
        ASSERT_EQ(stmts.size(), 3u);
        EXPECT_EQ(stmts[0].text, "DELETE 0");
        EXPECT_EQ(stmts[1].text, "DELETE 1");
        EXPECT_TRUE(stmts[2].text.starts_with("INSERT INTO `cdr` (calldate, src, dst, lastapp,"))
            << stmts[2].text;
        // The columns start calldate, src, dst, lastapp, duration, billsec, disposition, which
        // puts src at 1, dst at 2 and disposition at 6.
        EXPECT_EQ(Value(stmts[2], 1), "201");
        EXPECT_EQ(Value(stmts[2], 2), "202");
        EXPECT_EQ(Value(stmts[2], 6), "NO ANSWER");
    }
}

TEST_F(HangupTest, OriginatedCallingPartyEndsItsLocalPairAndWritesItsLeg) {
    CallBackCall();
    ASSERT_FALSE(Hangup("SIP/trunk-0000000b"));
    // The trunk channel sits behind the Local pair, so its hang-up has to end both halves. The
    // comparison also fixes their order, \";2\" before \";1\".
    EXPECT_EQ(Actions(), (Texts{HangupText("Local/0170@from-internal-0000000a;2"),
                                HangupText("Local/0170@from-internal-0000000a;1")}));
    EXPECT_EQ(
        StmtTexts(Call().sqlStmts),
        (Texts{"DELETE FROM `cdr` WHERE channel = ? AND dstchannel = ? AND lastapp = ? AND amaflags = ?",
               "INSERT INTO `cdr` (calldate, src, dst, channel, dstchannel, uniqueid, lastapp, lastdata, "
               "duration, billsec, disposition, amaflags, KivoCallUniqueID, KivoCallNotes) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"}));
    // This INSERT has channel and dstchannel after dst, so they are at 3 and 4, and KivoCallNotes
    // is the last of its 14 values, at 13.
    EXPECT_EQ(Value(Call().sqlStmts[1], 3), "Local/0170@from-internal-0000000a;2");
    EXPECT_EQ(Value(Call().sqlStmts[1], 4), "SIP/trunk-0000000b");
    EXPECT_EQ(Value(Call().sqlStmts[1], 13), "Mobile CallBack Stage # 0");
    EXPECT_EQ(Call().WhatDevices(), "Mobile");
    EXPECT_EQ(calling_->Channel, nullptr);

    // The Local halves' own hang-ups belong to no leg.
    ASSERT_FALSE(Hangup("Local/0170@from-internal-0000000a;2"));
    ASSERT_FALSE(Hangup("Local/0170@from-internal-0000000a;1"));
    ASSERT_EQ(model_.calls.size(), 1u);

    ASSERT_FALSE(Hangup("SIP/202-0000000c"));
    EXPECT_TRUE(model_.calls.empty());
    EXPECT_TRUE(model_.segments.empty());
    EXPECT_TRUE(Actions().empty());
    // The DELETE and INSERT of the calling leg already make two statements, enough for the summary
    // row to be added as the third and the whole list to be executed.
    ASSERT_EQ(cdr_.executed.size(), 1u);
    const auto& stmts = cdr_.executed[0].sqlStmts;
    ASSERT_EQ(stmts.size(), 3u);
    EXPECT_EQ(stmts[2].text,
              "INSERT INTO `cdr` (calldate, src, dst, lastapp, duration, billsec, disposition, amaflags, "
              "recordingfile, KivoCallUniqueID, KivoCallNotes, uniqueid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
              "?, ?, ?)");
    // Here recordingfile takes position 8, which puts the call id at 9, the notes at 10 and
    // uniqueid at 11.
    EXPECT_EQ(Value(stmts[2], 9), "R1");
    EXPECT_EQ(Value(stmts[2], 10), "Mobile");
    // NewChannel() sets Uniqueid to "uid-" plus the channel name. The trunk's record left with its
    // own hang-up, so the call must have kept this value from before.
    EXPECT_EQ(Value(stmts[2], 11), "uid-SIP/trunk-0000000b");
}

TEST_F(HangupTest, YeastarCallingPartyGetsItsCleanUpBeforeItsLeg) {
    Configure("Yeastar = true", "cdr_yeastar");
    CallBackCall();
    ASSERT_FALSE(Hangup("SIP/trunk-0000000b"));
    Actions();
    const auto& stmts = Call().sqlStmts;
    ASSERT_EQ(stmts.size(), 4u);
    // The clean-up by caller id comes first in the list, ahead of the leg's two DELETEs and its
    // INSERT. ESCAPE '!' makes '!' the escape character of LIKE, so that a % or _ in a bound id
    // can be matched literally; R1 has neither and is bound unchanged.
    EXPECT_EQ(stmts[0],
              (model::SqlStmt{"DELETE FROM `cdr_yeastar` WHERE clid LIKE CONCAT('%', ?, '%') ESCAPE '!' "
                              "AND src = ?",
                              {std::string("R1"), std::string("201")}}));
    EXPECT_TRUE(stmts[1].text.starts_with("DELETE FROM `cdr_yeastar` WHERE uniqueid = ?"));
    EXPECT_TRUE(stmts[2].text.starts_with("DELETE FROM `cdr_yeastar` WHERE lastdata = ?"));
    EXPECT_TRUE(stmts[3].text.starts_with("INSERT INTO `cdr_yeastar` (datetime,"));

    ASSERT_FALSE(Hangup("SIP/202-0000000c"));
    ASSERT_EQ(cdr_.executed.size(), 1u);
    ASSERT_EQ(cdr_.executed[0].sqlStmts.size(), 5u);
    const auto& summary = cdr_.executed[0].sqlStmts[4];
    EXPECT_EQ(
        summary.text,
        "INSERT INTO `cdr_yeastar` (datetime, src, dst, lastapp, duration, billable, disposition, amaflags, "
        "KivoCallUniqueID, KivoCallNotes, calltype, uniqueid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // This table has no recordingfile column, so the id and the notes move up to 8 and 9, and
    // calltype stands at 10, where the other summary has its notes.
    EXPECT_EQ(Value(summary, 10), "KivoCall");
}

TEST_F(HangupTest, OriginatedCalledPartyWritesItsLegWithoutYeastarCleanUp) {
    for (bool yeastar : {false, true}) {
        SCOPED_TRACE(yeastar);
        Configure(yeastar ? "Yeastar = yes" : "");
        PlainCall();
        // The follow-me leg that answered took over as called party; it carries the call's id.
        const std::string id = Call().ID;
        // The caller name is empty, so the leg can get its ReqID from the field on the ";1" half
        // alone.
        auto leg = LocalLeg("00000020", "202", "", "SIP/100-00000022", "Local/FMPR-202@from-internal-", id);
        ASSERT_EQ(leg->ReqID, id);
        ASSERT_EQ(leg->Type, "Phone");
        // The take-over is played by hand and needs both steps: the old leg must leave the segment
        // list, or the hang-up of SIP/202-00000002 below would still find it, and the call must
        // point at the new leg.
        ASSERT_FALSE(model_.segments.DeleteSegment(called_));
        Call().CalledParty = leg;
        ASSERT_FALSE(Hangup("SIP/202-00000002"));  // the replaced phone's channel belongs to no leg now

        ASSERT_FALSE(Hangup("SIP/100-00000022"));
        EXPECT_EQ(Actions(), (Texts{HangupText("Local/FMPR-202@from-internal-00000020;2"),
                                    HangupText("Local/FMPR-202@from-internal-00000020;1")}));
        const auto& stmts = Call().sqlStmts;
        // A calling party gives four statements under this setting and a called party three: the
        // clean-up by caller id is the one left out. The INSERT is last either way, which is why
        // back() is used below.
        ASSERT_EQ(stmts.size(), yeastar ? 3u : 2u);
        EXPECT_EQ(Value(stmts.back(), 13), "IPPhone CallBack Stage # 0");
        EXPECT_EQ(Call().CalledParty->Channel, nullptr);

        ASSERT_FALSE(Hangup("SIP/201-00000001"));
        EXPECT_TRUE(model_.calls.empty());
        for (const char* local :
             {"Local/FMPR-202@from-internal-00000020;1", "Local/FMPR-202@from-internal-00000020;2"})
            ASSERT_FALSE(Hangup(local));
        // The second round uses the same channel names, so the model has to be empty again before
        // it starts.
        EXPECT_TRUE(model_.segments.empty());
        EXPECT_TRUE(model_.CurrentChannels.empty());
    }
}

TEST_F(HangupTest, CallingPartyWithoutRequestIdWritesNoLegButEndsThePendingSwitch) {
    PlainCall();
    const std::string id = Call().ID;
    auto sw = LocalLeg("00000010", "201", "KivoMobilePhone" + id, "SIP/trunk-00000011");
    Call().switch1 = sw;
    // The calling leg is a plain phone without a ReqID, so no row is written for it. Its pending
    // switch has lost its purpose and its phone channel is hung up, but switch1 stays set until
    // that channel's own Hangup event arrives.
    ASSERT_FALSE(Hangup("SIP/201-00000001"));
    EXPECT_EQ(Actions(), Texts{HangupText("SIP/trunk-00000011")});
    EXPECT_TRUE(Call().sqlStmts.empty());
    EXPECT_EQ(Call().switch1, sw);
}

TEST_F(HangupTest, SwitchLegThatHangsUpIsDroppedAndWrittenLater) {
    for (bool yeastar : {false, true}) {
        SCOPED_TRACE(yeastar);
        Configure(yeastar ? "Yeastar = 1" : "");
        // The CDR double outlives each round, and the checks below count its entries exactly.
        cdr_.delayed.clear();
        PlainCall();
        const std::string id = Call().ID;
        auto sw = LocalLeg("00000010", "201", "KivoMobilePhone" + id, "SIP/trunk-00000011");
        ASSERT_EQ(sw->ReqID, id);
        Call().switch1 = sw;
        calling_->Trying = "Mobile";
        Actions();

        ASSERT_FALSE(Hangup("SIP/trunk-00000011"));
        ASSERT_EQ(cdr_.delayed.size(), 1u);
        // Unlike a party's leg, the copy given to the delayed writer keeps its channel although it
        // is already Down: the model drops the leg at once, so the writer has to get the channel
        // from the copy.
        EXPECT_EQ(cdr_.delayed[0].first.Channel->Get("Channel"), "SIP/trunk-00000011");
        EXPECT_EQ(cdr_.delayed[0].first.State, "Down");
        EXPECT_EQ(cdr_.delayed[0].second.ID, id);
        EXPECT_EQ(Call().switch1, nullptr);
        EXPECT_EQ(calling_->Trying, "");
        EXPECT_FALSE(model_.segments.FindSegment(sw).ok());
        EXPECT_EQ(Actions(), (Texts{HangupText("Local/0170@from-internal-00000010;2"),
                                    HangupText("Local/0170@from-internal-00000010;1")}));
        if (yeastar) {
            ASSERT_EQ(Call().sqlStmts.size(), 1u);
            // src and dst are both bound to 201, the extension of the switch leg. The extra dst
            // condition makes this narrower than the clean-up for a calling party, which matches
            // on the id and src.
            EXPECT_EQ(Call().sqlStmts[0],
                      (model::SqlStmt{"DELETE FROM `cdr` WHERE clid LIKE CONCAT('%', ?, '%') ESCAPE '!' "
                                      "AND src = ? AND dst = ?",
                                      {id, std::string("201"), std::string("201")}}));
        } else {
            EXPECT_TRUE(Call().sqlStmts.empty());
        }
        // The call itself goes on.
        EXPECT_EQ(Call().CallingParty->Channel->Get("Channel"), "SIP/201-00000001");

        ASSERT_FALSE(Hangup("SIP/201-00000001"));
        ASSERT_FALSE(Hangup("SIP/202-00000002"));
        for (const char* local :
             {"Local/0170@from-internal-00000010;1", "Local/0170@from-internal-00000010;2"})
            ASSERT_FALSE(Hangup(local));
        EXPECT_TRUE(model_.calls.empty());
        EXPECT_TRUE(model_.segments.empty());
        EXPECT_TRUE(model_.CurrentChannels.empty());
        // The end of the call hands over nothing more, because switch1 was cleared when its leg
        // hung up.
        EXPECT_EQ(cdr_.delayed.size(), 1u);
    }
}

TEST_F(HangupTest, CalledSideSwitchLegClearsTheCalledPartysTrying) {
    PlainCall();
    auto sw = LocalLeg("00000010", "202", "KivoWebPhone" + Call().ID, "SIP/webrtc-00000011");
    Call().switch2 = sw;
    called_->Trying = "WebPhone";
    // Both parties get a Trying value, so the test can see that a switch2 leg clears the called
    // party's and leaves the calling party's alone.
    calling_->Trying = "Mobile";
    Actions();
    ASSERT_FALSE(Hangup("SIP/webrtc-00000011"));
    EXPECT_EQ(Call().switch2, nullptr);
    EXPECT_EQ(called_->Trying, "");
    EXPECT_EQ(calling_->Trying, "Mobile");
    EXPECT_EQ(cdr_.delayed.size(), 1u);
    // The two actions end the halves of the switch leg's Local pair.
    EXPECT_EQ(Actions().size(), 2u);
}

TEST_F(HangupTest, EndOfCallHandsLeftoverSwitchLegsToTheDelayedWriterAndHangsThemUp) {
    PlainCall();
    auto sw = LocalLeg("00000010", "202", "KivoWebPhone" + Call().ID, "SIP/webrtc-00000011");
    Call().switch2 = sw;
    Actions();
    ASSERT_FALSE(Hangup("SIP/202-00000002"));
    // The gone party's pending switch is hung up at once ...
    EXPECT_EQ(Actions(), Texts{HangupText("SIP/webrtc-00000011")});
    // While 201 is still on the call the switch leg is hung up but not handed over. The hand-over
    // waits for the end of the call, so it happens once even though the Hangup is queued twice.
    EXPECT_TRUE(cdr_.delayed.empty());
    ASSERT_FALSE(Hangup("SIP/201-00000001"));
    // ... and again when the call ends, now with its rows handed to the delayed writer.
    EXPECT_EQ(Actions(), Texts{HangupText("SIP/webrtc-00000011")});
    ASSERT_EQ(cdr_.delayed.size(), 1u);
    EXPECT_EQ(cdr_.delayed[0].first.Channel->Get("Channel"), "SIP/webrtc-00000011");
    EXPECT_TRUE(model_.calls.empty());
    // The switch leg stays until its own channel hangs up; its call is gone by then.
    ASSERT_EQ(model_.segments.size(), 1u);
    ASSERT_FALSE(Hangup("SIP/webrtc-00000011"));
    EXPECT_TRUE(model_.segments.empty());
}

TEST_F(HangupTest, LegThatIsNoPartyOfItsCallLeavesTheSegmentList) {
    PlainCall();
    const std::string id = Call().ID;
    // A follow-me leg offered for the call, cancelled while the call goes on.
    auto leg = LocalLeg("00000020", "202", "", "SIP/100-00000022", "Local/FMPR-202@from-internal-", id);
    ASSERT_EQ(leg->ReqID, id);
    ASSERT_EQ(model_.segments.size(), 3u);

    // The leg carries the call's id but is neither a party nor in switch1 or switch2. It just
    // leaves the segment list: no statement is added, and its Local halves are not hung up, as
    // they would be for a party or switch leg.
    ASSERT_FALSE(Hangup("SIP/100-00000022"));
    EXPECT_FALSE(model_.segments.FindSegment(leg).ok());
    EXPECT_EQ(model_.segments.size(), 2u);
    ASSERT_EQ(model_.calls.size(), 1u);
    EXPECT_EQ(Call().CallingParty, calling_);
    EXPECT_EQ(Call().CalledParty, called_);
    EXPECT_TRUE(Call().sqlStmts.empty());
    EXPECT_TRUE(Actions().empty());
}

TEST_F(HangupTest, ChannelsWithoutLegOrCallLeaveQuietly) {
    // This channel has a record but no segment, and the next one has a segment but no call.
    // Neither hang-up may return an error.
    NewChannel("SIP/201-00000001", "201");
    auto lone = model_.segments.CreateNewSegment(NewChannel("SIP/202-00000002", "202"), users_);
    ASSERT_FALSE(Hangup("SIP/201-00000001"));
    ASSERT_FALSE(Hangup("SIP/202-00000002"));
    EXPECT_TRUE(model_.CurrentChannels.empty());
    EXPECT_TRUE(model_.segments.empty());
    EXPECT_EQ(lone.value->State, "Down");
    EXPECT_TRUE(Actions().empty());
}

TEST_F(HangupTest, ConferenceHostKeepsTheRoomWhenItsGuestHangsUp) {
    // 201 hosts room 201; the guest on this call is 202.
    for (bool host_calls : {true, false}) {
        SCOPED_TRACE(host_calls);
        PlainCall();
        SegmentPtr host = host_calls ? calling_ : called_;
        SegmentPtr guest = host_calls ? called_ : calling_;
        // The host is the party whose extension equals the room. In the second round the roles
        // swap, so called_, created as 202, becomes 201 here.
        host->Extension = "201";
        guest->Extension = "202";
        host->MeetmeRoom = "201";
        guest->MeetmeRoom = "201";
        // Kept before the hang-up, because the channel is about to move to the waiting segment.
        // The check below compares pointers: the same record has to be handed over, not a copy of
        // it.
        auto host_channel = host->Channel;
        auto waiting = model_.segments.CreateExtenSegment("201");
        waiting->State = "Down";

        ASSERT_FALSE(Hangup(std::string(guest->Channel->Get("Channel"))));
        EXPECT_EQ(waiting->Channel, host_channel);
        EXPECT_EQ(waiting->MeetmeRoom, "201");
        EXPECT_EQ(waiting->State, "Up");
        // With the host's channel handed over, this call has no party left.
        EXPECT_TRUE(model_.calls.empty());
        ASSERT_EQ(model_.segments.size(), 1u);
        EXPECT_EQ(model_.segments[0], waiting);

        // The record now belongs to the waiting segment, so this hang-up has to remove that
        // segment as well.
        ASSERT_FALSE(Hangup(std::string(host_channel->Get("Channel"))));
        EXPECT_TRUE(model_.segments.empty());
        EXPECT_TRUE(model_.CurrentChannels.empty());
    }
}

TEST_F(HangupTest, NoHandOverWithoutARoomOrWithoutAFreeSegment) {
    // An outside caller without a number is in no room, even though its empty room equals its
    // empty extension.
    calling_ = model_.segments.CreateNewSegment(NewChannel("SIP/trunk-00000001", ""), users_).value;
    called_ = model_.segments.CreateNewSegment(NewChannel("SIP/202-00000002", "202"), users_).value;
    ASSERT_FALSE(model_.calls.CreateNewCall(calling_, called_));
    // A free segment with an empty extension is exactly what a lookup for the empty room would
    // find, so the channel would be handed over if an empty room counted as a match.
    auto free_segment = model_.segments.CreateExtenSegment("");
    ASSERT_FALSE(Hangup("SIP/202-00000002"));
    EXPECT_EQ(free_segment->Channel, nullptr);
    ASSERT_EQ(model_.calls.size(), 1u);
    EXPECT_EQ(calling_->Channel->Get("Channel"), "SIP/trunk-00000001");

    // A host whose extension has no free segment keeps its channel on this call.
    PlainCall();
    calling_->MeetmeRoom = "201";
    ASSERT_FALSE(Hangup("SIP/202-00000002"));
    // The first call still lives on its trunk channel at position 0, so the call made by the
    // second PlainCall() is at position 1.
    EXPECT_EQ(Call(1).CallingParty->Channel->Get("Channel"), "SIP/201-00000001");
    EXPECT_EQ(model_.calls.size(), 2u);
}

TEST_F(HangupTest, BridgeActionAddsItsCleanUpToTheCallOfTheFirstChannel) {
    PlainCall();
    auto bridge = Ami({{"Event", "BridgeAction"},
                       {"Response", "Success"},
                       {"Channel1", "SIP/201-00000001"},
                       {"Channel2", "SIP/202-00000002"}});
    ASSERT_FALSE(handlers_.processBridgeAction(bridge));
    ASSERT_EQ(Call().sqlStmts.size(), 1u);
    // The call is found through Channel1, but the row is matched the other way round: channel is
    // bound to the second channel and lastdata to the first.
    EXPECT_EQ(Call().sqlStmts[0],
              (model::SqlStmt{"DELETE FROM `cdr` WHERE channel = ? AND lastdata = ? AND lastapp = ?",
                              {std::string("SIP/202-00000002"), std::string("SIP/201-00000001"),
                               std::string("ManagerBridge")}}));

    // The same message is now refused with an error, and the count of statements has to stay at 1.
    // The handlers see the new setting without being rebuilt.
    Configure("Asterisk6 = true");
    EXPECT_EQ(handlers_.processBridgeAction(bridge).text(),
              "(processBridgeAction) There are no BridgeAction Event (very unlikely)");
    EXPECT_EQ(Call().sqlStmts.size(), 1u);

    // The bridge statement alone is not worth a summary row.
    ASSERT_FALSE(Hangup("SIP/201-00000001"));
    ASSERT_FALSE(Hangup("SIP/202-00000002"));
    EXPECT_TRUE(cdr_.executed.empty());
}

TEST_F(HangupTest, BridgeActionForAChannelOfNoCallReportsAddSqlStmt) {
    NewChannel("SIP/201-00000001", "201");
    // Channel1 has a record but no segment, which is not enough to reach a call. The error names
    // Channel1, although Channel2 has no record at all.
    EXPECT_EQ(handlers_
                  .processBridgeAction(Ami({{"Event", "BridgeAction"},
                                            {"Channel1", "SIP/201-00000001"},
                                            {"Channel2", "SIP/202-00000002"}}))
                  .text(),
              "(AddSqlStmt) Could not find local1 channel for SIP/201-00000001");
}

}  // namespace
}  // namespace quodex::events::testing
