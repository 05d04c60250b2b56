/*
 * Feeds actionCompleteCallSwitch pairs of bridge ends and reads back what it queued, what it
 * published and what it returned. A good pair yields one Bridge action on the command queue and
 * one debug message on the subscriber's error queue. A bad pair yields an error text and leaves
 * both queues empty.
 */
#include "activecalls/actions/complete_call_switch.hpp"

#include <gtest/gtest.h>

#include "call_events_fixture.hpp"

namespace quodex::actions {
namespace {

using events::testing::CallEventsTest;

class CompleteCallSwitchTest : public CallEventsTest {
  protected:
    // The record stays out of the model's channel list, so the action has to take the name from
    // the end it is given.
    model::ChannelPtr Record(const std::string& name) {
        auto ch = std::make_shared<model::Channel>();
        ch->Set("Channel", name);
        return ch;
    }
    model::SegmentPtr Segment(model::ChannelPtr ch) {
        auto seg = std::make_shared<model::KivoSegment>();
        seg->Extension = "201";
        seg->Channel = std::move(ch);
        return seg;
    }
};

TEST_F(CompleteCallSwitchTest, BridgesTheTwoChannelsWhateverNamesThem) {
    // The Tone header appears when the Asterisk 6 flag is off, and want_plain is the same action
    // without it.
    const std::string want_tone =
        "Action: Bridge\r\nChannel1: SIP/202-2\r\nChannel2: SIP/201-1\r\nTone: Yes\r\n"
        "ActionID: Complete-CallSwitch-Transfer\r\n\r\n";
    const std::string want_plain =
        "Action: Bridge\r\nChannel1: SIP/202-2\r\nChannel2: SIP/201-1\r\nActionID: "
        "Complete-CallSwitch-Transfer\r\n\r\n";
    // Four forms of the same end: a channel record, a segment holding one, a plain name and a
    // channel value holding a string. They must give identical actions.
    const BridgeEnd firsts[] = {Record("SIP/202-2"), Segment(Record("SIP/202-2")), "SIP/202-2",
                                model::ChannelValue(std::string("SIP/202-2"))};
    for (const auto& first : firsts) {
        for (bool asterisk6 : {false, true}) {
            ASSERT_FALSE(actionCompleteCallSwitch(commands_, &publisher_, asterisk6, first,
                                                  Segment(Record("SIP/201-1"))));
            // Commands and Drain empty their queues, so each pass compares just its own output.
            EXPECT_EQ(Commands(), std::vector<std::string>{asterisk6 ? want_plain : want_tone});
            EXPECT_EQ(Drain(*queues_.error),
                      std::vector<std::string>{
                          R"({"MessageType":"KivoDebug","Message":"(actionCompleteCallSwitch) )"
                          R"(Channel1: SIP/202-2 ||| Channel2: SIP/201-1"})"});
        }
    }
    ASSERT_FALSE(actionCompleteCallSwitch(commands_, nullptr, false, "a", "b")) << "nobody to tell is fine";
    EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(CompleteCallSwitchTest, EndsThatNameNoChannelSendNothing) {
    auto seg_without_channel = Segment(nullptr);
    auto nameless = std::make_shared<model::Channel>();
    // The Channel field holds the number 7 instead of a string, so the name reads as empty and the
    // last case reports a blank ch2.
    nameless->Set("Channel", 7);
    // A bare nullptr is a different alternative from a typed null pointer: the first gets the
    // general text, the second a text that names the side and the kind, such as "Channel1 null" or
    // "Segment2 null".
    struct Case {
        BridgeEnd first, second;
        std::string error;
    } cases[] = {
        {nullptr, "SIP/1", "(actionCompleteCallSwitch) No Channel found"},
        {"SIP/1", nullptr, "(actionCompleteCallSwitch) No Channel found"},
        {model::ChannelPtr(), "SIP/1", "(actionCompleteCallSwitch) No Channel found in Channel1 null"},
        {"SIP/1", model::ChannelPtr(), "(actionCompleteCallSwitch) No Channel found in Channel2 null"},
        {seg_without_channel, "SIP/1",
         R"((actionCompleteCallSwitch) No Channel found in Segment1 {"Extension":"201","MeetmeRoom":"",)"
         R"("MeetmeUserNum":"","Type":"","Trying":"","ReqID":"","State":"","Channel":""})"},
        {"SIP/1", model::SegmentPtr(), "(actionCompleteCallSwitch) No Channel found in Segment2 null"},
        {model::ChannelValue(7LL), "SIP/1", "(actionCompleteCallSwitch) undefined type"},
        {"", "SIP/1", "(actionCompleteCallSwitch) wrong input ch1 =  , ch2 = SIP/1 "},
        {Record("SIP/2"), nameless, "(actionCompleteCallSwitch) wrong input ch1 = SIP/2 , ch2 =  "},
    };
    for (const auto& c : cases) {
        // The publisher is passed here too, so the empty error queue below shows that failures go
        // back to the caller without being published.
        EXPECT_EQ(actionCompleteCallSwitch(commands_, &publisher_, false, c.first, c.second).text(), c.error);
    }
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(Drain(*queues_.error).empty());
}

}  // namespace
}  // namespace quodex::actions
