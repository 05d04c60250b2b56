// Reading a call's recording names from its channel variables: the Getvar chain.
#include "activecalls/actions/small_actions.hpp"
#include "activecalls/ami/ami_action.hpp"
#include "handler_fixture.hpp"

namespace quodex::events::testing {
namespace {

// Feeds Getvar answers to the handler on a real call model and checks three places: the fields on
// the channel record, the follow-up questions left in the queue, and the recording names copied to
// the call. An answer finds its channel through ActionID, which the question sets to the channel
// name. MIXMONITOR_FILENAME sets off the questions for the other variables, and CDR(recordingfile)
// moves the gathered values to the call, so a full set of answers has to arrive in that order.
// Actions() empties the queue, so each check sees just what was queued since the last drain.
class GetVarTest : public HandlerTest {
  protected:
    Error Answer(const std::string& channel, const std::string& variable, const std::string& value) {
        return handlers_.processGetVar(
            Ami({{"Response", "Success"}, {"ActionID", channel}, {"Variable", variable}, {"Value", value}}));
    }
    // The recording answers that follow MIXMONITOR_FILENAME, ending with CDR(recordingfile).
    void AnswerRecording(const std::string& channel, const std::string& tag) {
        // With the tag "first" the call should end up with
        // "/var/spool/asterisk/monitor/first.wav", "first" and "first.wav", so a test can tell
        // whose answers won. A failed ASSERT leaves this helper alone; the calling test carries
        // on.
        ASSERT_FALSE(Answer(channel, "MIXMONITOR_FILENAME", "/var/spool/asterisk/monitor/" + tag + ".wav"));
        ASSERT_FALSE(Answer(channel, "REC_POLICY_MODE", "always"));
        ASSERT_FALSE(Answer(channel, "CALLFILENAME", tag));
        ASSERT_FALSE(Answer(channel, "CDR(recordingfile)", tag + ".wav"));
    }
    // A plain call from 201 to 202.
    void PlainCall() {
        auto a = model_.segments.CreateNewSegment(NewChannel("SIP/201-00000001", "201"), users_);
        auto b = model_.segments.CreateNewSegment(NewChannel("SIP/202-00000002", "202"), users_);
        ASSERT_FALSE(model_.calls.CreateNewCall(a.value, b.value));
    }
};

TEST_F(GetVarTest, DialAsksForTheRecordingFileOnce) {
    auto ch = NewChannel("SIP/201-00000001", "201");
    auto dial = Ami({{"Event", "Dial"}, {"SubEvent", "Begin"}, {"Channel", "SIP/201-00000001"}});
    ASSERT_FALSE(handlers_.askChannelVariables(dial));
    // Comparing the whole drained queue also shows that nothing else was asked, and leaves it
    // empty for the check after the second Dial.
    EXPECT_EQ(Actions(), std::vector<std::string>{GetvarText("SIP/201-00000001", "MIXMONITOR_FILENAME")});
    // Once the answer is in (even an empty one), the channel is not asked again.
    ASSERT_FALSE(Answer("SIP/201-00000001", "MIXMONITOR_FILENAME", ""));
    ASSERT_FALSE(handlers_.askChannelVariables(dial));
    EXPECT_TRUE(Actions().empty());
    EXPECT_EQ(ch->Get("MIXMONITOR_FILENAME"), "");
}

TEST_F(GetVarTest, RecordingFileAsksForTheOtherThreeVariables) {
    auto ch = NewChannel("SIP/201-00000001", "201");
    ASSERT_FALSE(Answer("SIP/201-00000001", "MIXMONITOR_FILENAME", "/rec/a.wav"));
    EXPECT_EQ(ch->Get("MIXMONITOR_FILENAME"), "/rec/a.wav");
    EXPECT_EQ(ch->GetInt("update"), 2);
    // The queue keeps its order, and CDR(recordingfile) is asked last: its answer starts the copy
    // to the call, so the other two values should be on the record by then.
    EXPECT_EQ(Actions(), (std::vector<std::string>{GetvarText("SIP/201-00000001", "REC_POLICY_MODE"),
                                                   GetvarText("SIP/201-00000001", "CALLFILENAME"),
                                                   GetvarText("SIP/201-00000001", "CDR(recordingfile)")}));
    // Other variables only land on the record.
    ASSERT_FALSE(Answer("SIP/201-00000001", "REC_POLICY_MODE", "always"));
    EXPECT_EQ(ch->Get("REC_POLICY_MODE"), "always");
    EXPECT_TRUE(Actions().empty());
}

TEST_F(GetVarTest, LastRecordingAnswerFillsTheCallAndTheFirstRecordingWins) {
    PlainCall();
    AnswerRecording("SIP/201-00000001", "first");
    Actions();
    const model::KivoCall& call = Call();
    EXPECT_EQ(call.callRecordingPolicy(), "always");
    EXPECT_EQ(call.callRecordingCDRFilename(), "first.wav");
    EXPECT_EQ(call.callRecordingFilename(), "first");
    EXPECT_EQ(call.mixmonitorFilename(), "/var/spool/asterisk/monitor/first.wav");

    // 202 is the other leg of the same call, which already has its recording names, so a complete
    // second set of answers must not replace them.
    AnswerRecording("SIP/202-00000002", "second");
    EXPECT_EQ(Call().mixmonitorFilename(), "/var/spool/asterisk/monitor/first.wav");
    EXPECT_EQ(Call().callRecordingCDRFilename(), "first.wav");
}

TEST_F(GetVarTest, EmptyRecordingFileChangesNoCall) {
    PlainCall();
    // An empty name is no error: the handler returns normally and the call keeps its empty fields.
    ASSERT_FALSE(Answer("SIP/201-00000001", "CDR(recordingfile)", ""));
    EXPECT_EQ(Call().mixmonitorFilename(), "");
    EXPECT_EQ(Call().callRecordingCDRFilename(), "");
}

TEST_F(GetVarTest, LocalFirstHalfFindsTheSegmentWaitingOnIt) {
    auto local1 = NewChannel("Local/202@from-internal-00000001;1", "201");
    auto phone = NewChannel("SIP/202-00000002", "202");
    auto callee = model_.segments.CreateNewSegmentLocal1(local1, phone, users_);
    auto caller = model_.segments.CreateNewSegment(NewChannel("SIP/201-00000003", "201"), users_);
    ASSERT_FALSE(model_.calls.CreateNewCall(caller.value, callee.value));
    // A ";1" name is resolved through FindLocal1 and not through the plain Find, so the callee
    // segment built on this half leads to the call.
    AnswerRecording("Local/202@from-internal-00000001;1", "viaLocal");
    EXPECT_EQ(Call().callRecordingFilename(), "viaLocal");
    EXPECT_EQ(Call().mixmonitorFilename(), "/var/spool/asterisk/monitor/viaLocal.wav");
}

TEST_F(GetVarTest, LocalSecondHalfStopsItsOwnRecordingAndChangesNoCall) {
    PlainCall();
    NewChannel("Local/202@from-internal-00000004;2", "202");
    ASSERT_FALSE(Answer("Local/202@from-internal-00000004;2", "MIXMONITOR_FILENAME", "/rec/l.wav"));
    // Drops the follow-up questions set off by the file name, so that the next check sees the stop
    // command alone.
    Actions();
    ASSERT_FALSE(Answer("Local/202@from-internal-00000004;2", "CDR(recordingfile)", "l.wav"));
    EXPECT_EQ(Actions(), std::vector<std::string>{"Action: Command\r\nCommand: mixmonitor stop "
                                                  "Local/202@from-internal-00000004;2\r\n\r\n"});
    EXPECT_EQ(Call().mixmonitorFilename(), "");
}

TEST_F(GetVarTest, RecordingOfAChannelWithoutCallReportsTheLookup) {
    // The lookup can fail at three points, each with its own text: no segment for the channel, a
    // segment without a call, and a ";1" half that no segment waits on.
    NewChannel("SIP/201-00000001", "201");
    EXPECT_EQ(Answer("SIP/201-00000001", "CDR(recordingfile)", "x.wav").text(),
              "(processGetVar) (Find) could not find any Segment with Channel = SIP/201-00000001");
    auto seg = model_.segments.CreateNewSegment(model_.CurrentChannels[0], users_);
    ASSERT_TRUE(seg.ok());
    EXPECT_EQ(Answer("SIP/201-00000001", "CDR(recordingfile)", "x.wav").text(),
              "(processGetVar) (Find) no calls were found");
    NewChannel("Local/7@x-00000001;1", "201");
    EXPECT_EQ(Answer("Local/7@x-00000001;1", "CDR(recordingfile)", "x.wav").text(),
              "(processGetVar) (Segments.FindLocal1) could not find any Local1 Segment");
}

// The Getvar text is written without an AmiAction; it must stay the text the action would give,
// line breaks inside a name or variable dropped so that they cannot end a header or the action.
TEST_F(GetVarTest, GetvarTextIsTheActionsText) {
    // Breaks are removed, not replaced: "SIP/201\r\nAction: Hangup" becomes "SIP/201Action:
    // Hangup", still one header value. The empty pair and the 300-character name cover the
    // extremes of length.
    const std::pair<std::string, std::string> cases[] = {
        {"SIP/201-00000001", "MIXMONITOR_FILENAME"},
        {"Local/7@from-internal-00000001;2", "CDR(recordingfile)"},
        {"", ""},
        {"SIP/201\r\nAction: Hangup", "CALLFILENAME\n"},
        {"\r\n\r\n", "REC\rPOLICY\nMODE"},
        {std::string(300, 'x'), "A"},
    };
    for (const auto& [channel, variable] : cases) {
        SCOPED_TRACE(channel + " / " + variable);
        actions::actionGetVar(commands_, channel, variable);
        ami::AmiAction action;
        action.Set("Action", "Getvar").Set("Channel", channel).Set("Variable", variable).Set("ActionID", channel);
        EXPECT_EQ(Actions(), std::vector<std::string>{action.String()});
    }
}

}  // namespace
}  // namespace quodex::events::testing
