// The user event "KivoCallSwitch": the new leg of a call switch answered and takes over its side.
#include <gtest/gtest.h>

#include "call_events_fixture.hpp"

namespace quodex::events::testing {
namespace {

using model::SegmentPtr;
using Texts = std::vector<std::string>;

// Builds calls, rings a replacement leg and sends the user event from the channel that waits in
// the dialplan, then checks the model and the exact manager commands. SetUp leaves a running call
// whose ID goes into the new leg's marker, which is how the leg lands in switch1 or switch2 before
// the event moves it into the party's place. The free functions build the expected texts. Reading
// commands or debug messages also empties their queues, so tests drain them just before an event
// to see its output alone. The later tests switch the settings to Asterisk 6, where flags on the
// call decide whether the old leg is hung up first.
std::string Bridge(const std::string& ch1, const std::string& ch2, bool tone) {
    return "Action: Bridge\r\nChannel1: " + ch1 + "\r\nChannel2: " + ch2 + "\r\n" +
           (tone ? "Tone: Yes\r\n" : "") + "ActionID: Complete-CallSwitch-Transfer\r\n\r\n";
}
// Expected commands are compared as whole strings, so header order and the closing empty line,
// which ends a manager action, have to match exactly.
std::string Command(const std::string& command) {
    return "Action: Command\r\nCommand: " + command + "\r\n\r\n";
}
std::string Hangup(const std::string& ch) {
    return "Action: Hangup\r\nChannel: " + ch + "\r\nActionID: Kivo-Hangup-" + ch + "\r\n\r\n";
}
// The text is put into the JSON unescaped, so it must contain no quotes or backslashes.
std::string Debug(const std::string& text) {
    return R"({"MessageType":"KivoDebug","Message":")" + text + R"("})";
}

class UserEventTest : public CallEventsTest {
  protected:
    // 201 (desk phone) calls 202 (desk phone); both up, recording to "rec-1".
    void SetUp() override {
        Track("SIP/201-1", "201", "", "Up");
        Track("SIP/202-2", "202", "", "Up");
        ASSERT_FALSE(Dial("SIP/201-1", "SIP/202-2"));
        id_ = model_.calls[0].ID;
        // The file name comes back in the expected "mixmonitor start" commands. A call without one
        // gets the stop commands but no start.
        model_.calls[0].SetRecording({.mixmonitorFilename = "rec-1"});
        // Drops whatever setting up the call has queued.
        Commands();
    }
    // A switch leg of `ext` reached through the Local pair `pair` that dials `device`; the user
    // event comes from the ";1" half that waits in the dialplan.
    std::string SwitchThroughLocal(const std::string& pair, const std::string& ext, const std::string& marker,
                                   const std::string& device) {
        // Both halves carry the marker with the call ID, while the device is tracked without
        // number or name. The leg's extension and its call therefore come from the pair. id_ has
        // to be current when this runs.
        Track(pair + ";1", ext, marker + id_, "Up");
        Track(pair + ";2", ext, marker + id_, "Up");
        Track(device, "", "", "Up");
        // ASSERT_FALSE cannot be used here, because it returns without a value and this method
        // returns a string.
        EXPECT_FALSE(Dial(pair + ";2", device));
        return pair + ";1";
    }
    Error UserEvent(const std::string& channel, const std::string& name = "KivoCallSwitch") {
        auto m = Msg({{"Event", "UserEvent"}, {"Channel", channel}, {"UserEvent", name}});
        return calls_.processUserEvent(m);
    }
    // Debug messages travel on the error queue. Each call empties it.
    Texts Debugs() { return Drain(*queues_.error); }

    std::string id_;
};

// The browser phone replaces the desk phone on the calling side while 202 stays on the line.
TEST_F(UserEventTest, NewLegTakesOverTheCallingSideAndTheOldLegIsHungUp) {
    // Held separately because the call drops this segment during the switch, and its Trying field
    // is checked afterwards.
    const SegmentPtr old = model_.calls[0].CallingParty;
    old->Trying = "WebPhone";
    std::string waiting =
        SwitchThroughLocal("Local/201@from-internal-5", "201", "KivoWebPhone", "SIP/webrtc201-6");
    // Taken before the event, since switch1 is empty once the leg has moved into CallingParty.
    const SegmentPtr fresh = model_.calls[0].switch1;
    ASSERT_TRUE(fresh);
    Commands();
    std::size_t stmts_before = model_.calls[0].sqlStmts.size();

    ASSERT_FALSE(UserEvent(waiting));
    const auto& call = model_.calls[0];
    EXPECT_EQ(call.CallingParty, fresh);
    EXPECT_EQ(fresh->State, "Up");
    EXPECT_EQ(call.switch1, nullptr);
    EXPECT_EQ(old->Trying, "");
    EXPECT_EQ(fresh->stageCount, 1) << "numbered when it began to ring";
    // The order is part of the check. The staying party is bridged with the new device, not with
    // the Local half that sent the event; then both recordings stop, one starts on the new leg
    // under the old file name, and the old leg is hung up last.
    EXPECT_EQ(Commands(),
              (Texts{Bridge("SIP/202-2", "SIP/webrtc201-6", true), Command("mixmonitor stop SIP/202-2"),
                     Command("mixmonitor stop SIP/webrtc201-6"),
                     Command("mixmonitor start SIP/webrtc201-6 rec-1,ba"), Hangup("SIP/201-1")}));
    EXPECT_EQ(Debugs(),
              (Texts{Debug("(actionCompleteCallSwitch) Channel1: SIP/202-2 ||| Channel2: SIP/webrtc201-6")}));
    EXPECT_EQ(call.sqlStmts.size(), stmts_before + 1) << "the old leg's detail row";
}

TEST_F(UserEventTest, DeviceThatAnswersDirectlyTakesOverTheCalledSide) {
    // The desk phone of 202 was rung by the originate itself and waits in the dialplan.
    Track("SIP/202-7", "202", "KivoIPPhone" + id_, "Up", "s");
    // The user event looks for an existing leg, so the state event that creates switch2 has to
    // come first.
    ASSERT_FALSE(calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "SIP/202-7"}})));
    const SegmentPtr fresh = model_.calls[0].switch2;
    ASSERT_TRUE(fresh);
    ASSERT_FALSE(UserEvent("SIP/202-7"));
    EXPECT_EQ(model_.calls[0].CalledParty, fresh);
    EXPECT_EQ(model_.calls[0].switch2, nullptr);
    Texts got = Commands();
    // One bridge, two recording stops, one start and one hang-up.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.front(), Bridge("SIP/201-1", "SIP/202-7", true));
    EXPECT_EQ(got.back(), Hangup("SIP/202-2"));
}

TEST_F(UserEventTest, OtherPartyWithoutChannelRefusesTheSwitch) {
    std::string waiting =
        SwitchThroughLocal("Local/201@from-internal-5", "201", "KivoWebPhone", "SIP/webrtc201-6");
    // The copy shares its segments with the live call: changes made through it reach the model,
    // while its own pointers keep the earlier values to compare against.
    const auto before = model_.calls[0];
    before.CallingParty->Trying = "WebPhone";
    // The party itself stays and loses its channel alone, which the handler reports as
    // "CalledParty = null".
    before.CalledParty->Channel = nullptr;
    Commands();
    EXPECT_EQ(UserEvent(waiting).text(), "(processUserEvent) CalledParty = null");
    EXPECT_EQ(before.CallingParty->Trying, "") << "the only change";
    EXPECT_EQ(model_.calls[0].CallingParty, before.CallingParty);
    EXPECT_EQ(model_.calls[0].switch1, before.switch1);
    EXPECT_TRUE(Commands().empty());

    Track("SIP/202-7", "202", "KivoIPPhone" + id_, "Up", "s");
    ASSERT_FALSE(calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "SIP/202-7"}})));
    // Mirrors the first half: the new leg belongs to 202, so the calling side is now the one that
    // must have a channel. The called side gets its channel back, which leaves one missing
    // channel.
    before.CallingParty->Channel = nullptr;
    before.CalledParty->Channel = model_.CurrentChannels.FindChannel("SIP/202-2").value;
    EXPECT_EQ(UserEvent("SIP/202-7").text(), "(processUserEvent) CallingParty = null");
}

TEST_F(UserEventTest, EventsThatNameNoSwitchLegAreReported) {
    Track("Local/x-1;2", "201", "", "Up");
    Track("SIP/203-3", "203", "", "Up");
    Track("Local/y-2;1", "201", "", "Up");
    auto stray = Track("SIP/201-4", "201", "", "Up");
    // This segment belongs to no call. The segment list keeps it alive, so the raw pointer stays
    // usable while the loop changes its request id.
    auto* leg = model_.segments.CreateNewSegment(stray, users_).value.get();
    struct Case {
        std::string channel, reqid, error;
    } cases[] = {
        {"SIP/none-1", "",
         "(processUserEvent) (FindChannel) could not find any Channel with channelName = SIP/none-1"},
        {"Local/x-1;2", "", "(processUserEvent) very rare case "},
        {"SIP/203-3", "", "(processUserEvent) (Find) could not find any Segment with Channel = SIP/203-3"},
        {"Local/y-2;1", "", "(processUserEvent) (FindLocal2) could not find any Local2 Segment"},
        {"SIP/201-4", "", "(processUserEvent) CallSwitch (FindID) empty id"},
        {"SIP/201-4", "gone", "(processUserEvent) CallSwitch (FindID) no calls were found"},
    };
    for (const auto& c : cases) {
        // Set in each round but relevant to the SIP/201-4 rows alone, where an empty id and an
        // unknown id give different errors.
        leg->ReqID = c.reqid;
        EXPECT_EQ(UserEvent(c.channel).text(), c.error) << c.channel;
    }
    // Now the call is found, but 203 is neither of its two sides.
    leg->ReqID = id_;
    leg->Extension = "203";
    EXPECT_EQ(UserEvent("SIP/201-4").text(), "(processUserEvent) CallSwitch, could not find extension");
    // The same channel has just failed under the switch's event name. No error here means that the
    // name is checked before any leg is looked up.
    EXPECT_FALSE(UserEvent("SIP/201-4", "CallMonitor")) << "other user events are not ours";
    EXPECT_TRUE(Commands().empty());
}

// Asterisk 6: the calling side goes desk phone -> browser phone -> desk phone -> mobile.
TEST_F(UserEventTest, Asterisk6HangsUpTheOldLegOnlyWhenTheBrowserPhoneHeldTheSide) {
    ReadSettings(true);
    const auto& call = model_.calls[0];

    std::string web =
        SwitchThroughLocal("Local/201@from-internal-5", "201", "KivoWebPhone", "SIP/webrtc201-6");
    Commands();
    ASSERT_FALSE(UserEvent(web));
    // Compared with the first test, the new leg comes first in the bridge, the staying party
    // second, and there is no Tone header.
    EXPECT_EQ(Commands(),
              (Texts{Bridge("SIP/webrtc201-6", "SIP/202-2", false), Command("mixmonitor stop SIP/202-2"),
                     Command("mixmonitor stop SIP/webrtc201-6"),
                     Command("mixmonitor start SIP/webrtc201-6 rec-1,ba")}))
        << "no Reset and no hang-up: the bridge takes the desk phone out";
    // The calling side has its own pair of marks. WebOut records that the browser phone took the
    // side, and the called side's marks stay false.
    EXPECT_TRUE(call.ast6WebOut);
    EXPECT_TRUE(call.ast6WebOutOld);
    EXPECT_FALSE(call.ast6WebIn || call.ast6WebInOld);
    Debugs();

    Track("SIP/201-9", "201", "KivoIPPhone" + id_, "Up", "s");
    ASSERT_FALSE(calls_.processNewState(Msg({{"Event", "Newstate"}, {"Channel", "SIP/201-9"}})));
    ASSERT_FALSE(UserEvent("SIP/201-9"));
    EXPECT_EQ(Commands().front(), Bridge("SIP/201-9", "SIP/202-2", false));
    EXPECT_TRUE(call.ast6WebOut) << "row 1 keeps the browser-phone mark";
    // A single message, so no Reset was sent for the move back to a desk phone.
    EXPECT_EQ(Debugs(),
              (Texts{Debug("(actionCompleteCallSwitch) Channel1: SIP/201-9 ||| Channel2: SIP/202-2")}));

    std::string mobile =
        SwitchThroughLocal("Local/0171234@from-internal-8", "201", "KivoMobilePhone", "SIP/trunk-10");
    Commands();
    ASSERT_FALSE(UserEvent(mobile));
    // WebOut is still true from the browser phone, although the desk phone SIP/201-9 now holds the
    // side. The old leg is therefore hung up before the bridge. The bridge names the waiting Local
    // half, while the recording commands use the device SIP/trunk-10.
    EXPECT_EQ(
        Commands(),
        (Texts{Hangup("SIP/201-9"), Bridge(mobile, "SIP/202-2", false), Command("mixmonitor stop SIP/202-2"),
               Command("mixmonitor stop SIP/trunk-10"), Command("mixmonitor start SIP/trunk-10 rec-1,ba")}))
        << "the bridge joins the channel the event names";
    EXPECT_EQ(Debugs(),
              (Texts{Debug("(processUserEvent) channelModeSwitch: Reset"),
                     Debug("(actionCompleteCallSwitch) Channel1: " + mobile + " ||| Channel2: SIP/202-2")}));
    // Moving to the mobile clears WebOut, but WebOutOld stays set from the first switch.
    EXPECT_FALSE(call.ast6WebOut);
    EXPECT_TRUE(call.ast6WebOutOld);
    EXPECT_EQ(call.CallingParty->Type, "Mobile");
    EXPECT_EQ(call.stageCount, 3);
}

// The remaining rows, each from a fresh call: old and new device, the side's flags before, and
// whether a Reset is sent (with its text) and which channel is bridged.
TEST_F(UserEventTest, Asterisk6RowsOnTheCalledSide) {
    ReadSettings(true);
    struct Case {
        std::string old_type, old_state, new_marker;  // the new leg's device marker
        // Starting values of ast6WebIn and ast6WebInOld, the called side's marks.
        bool web, switched;
        std::string reset;  // "" when none
        // True when the bridge must name the new device, false when it must name the ;1 half that
        // sent the event.
        bool bridges_segment;
        bool web_after;
    } cases[] = {
        {"Phone", "Up", "KivoWebPhone", false, true, "(processUserEvent) WebModeSwitch: Reset", true, true},
        {"WebPhone", "Up", "KivoMobilePhone", true, true,
         "(processUserEvent) (CallSwitch to Mobile) channelModeSwitch: Reset", false, false},
        {"Mobile", "Up", "KivoWebPhone", false, true,
         "(processUserEvent) (CallSwitch to Webphone) WebModeSwitch: Reset", true, true},
        {"Out", "Down", "KivoWebPhone", false, true,
         "(processUserEvent) (UnHold WebPhone) WebModeSwitch: Reset", true, true},
        {"Out", "Down", "KivoMobilePhone", true, false,
         "(processUserEvent)  (UnHold Mobile) channelModeSwitch: Reset", false, false},
        {"Out", "Down", "KivoIPPhone", true, false,
         "(processUserEvent)  (UnHold Phone) channelModeSwitch: Reset", false, false},
        {"Out", "Down", "KivoIPPhone", false, false, "", false, false},
        {"Out", "Up", "KivoIPPhone", true, true, "", false, true},  // no row applies: W unchanged
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        // Removes the call of the previous round, or the one from SetUp in the first, so that the
        // new call is at index 0 again.
        ASSERT_FALSE(model_.calls.Delete(0));
        // The round number keeps channel names distinct, since channels of earlier rounds are
        // still tracked.
        std::string caller = "SIP/201-c" + std::to_string(n), callee = "SIP/202-c" + std::to_string(n);
        Track(caller, "201", "", "Up");
        Track(callee, "202", "", c.old_state);
        ASSERT_FALSE(Dial(caller, callee));
        auto& call = model_.calls[0];
        // Has to be set before SwitchThroughLocal, which puts id_ into the marker of the new leg.
        id_ = call.ID;
        call.CalledParty->Type = c.old_type;
        // Rows six and seven differ in this mark alone: with true the old leg is hung up before
        // the bridge, with false the bridge is sent on its own.
        call.ast6WebIn = c.web;
        call.ast6WebInOld = c.switched;
        std::string pair = "Local/202@from-internal-n" + std::to_string(n);
        std::string waiting = SwitchThroughLocal(pair, "202", c.new_marker, "SIP/new-" + std::to_string(n));
        ASSERT_TRUE(call.switch2) << n;
        Commands();
        Debugs();

        ASSERT_FALSE(UserEvent(waiting)) << n;
        Texts commands = Commands();
        Texts debugs = Debugs();
        std::string bridged = c.bridges_segment ? "SIP/new-" + std::to_string(n) : waiting;
        Texts want_debugs;
        Texts want_head;
        // A Reset shows up twice: as a debug message and as the hang-up of the old leg, both ahead
        // of the bridge.
        if (!c.reset.empty()) {
            want_debugs.push_back(Debug(c.reset));
            want_head.push_back(Hangup(callee));
        }
        if (n != 8) {  // the last case matches no row and joins nothing
            want_debugs.push_back(
                Debug("(actionCompleteCallSwitch) Channel1: " + bridged + " ||| Channel2: " + caller));
            want_head.push_back(Bridge(bridged, caller, false));
        }
        EXPECT_EQ(debugs, want_debugs) << n;
        // Stops the test before the iterator range below could run past the end of a shorter list.
        ASSERT_GE(commands.size(), want_head.size()) << n;
        EXPECT_EQ(Texts(commands.begin(), commands.begin() + static_cast<long>(want_head.size())), want_head)
            << n;
        // Both recordings stop; none starts again, since the call has no recording file.
        EXPECT_EQ(commands.size(), want_head.size() + 2) << n << ": recording follows, nothing else";
        // Row 1 goes from false to true when the browser phone takes over, row 2 from true to
        // false when the mobile does, and row 8 keeps its true.
        EXPECT_EQ(call.ast6WebIn, c.web_after) << n;
        // True after each row, including rows five to seven, which start with false.
        EXPECT_TRUE(call.ast6WebInOld) << n;
        EXPECT_FALSE(call.ast6WebOut || call.ast6WebOutOld) << n;
    }
}

}  // namespace
}  // namespace quodex::events::testing
