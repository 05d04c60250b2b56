// The hold primitive: one Redirect of the target to OnHold/hold, the extra leg to Hangup.
#include "activecalls/actions/hold_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activecalls/ami/command_queue.hpp"

namespace quodex::actions {
namespace {

using Texts = std::vector<std::string>;

// The comparison covers the whole text, so header order and the closing blank line count as much
// as the values.
const std::string kHoldOnly =
    "Action: Redirect\r\nChannel: SIP/202-2\r\nExten: hold\r\nPriority: 1\r\nContext: OnHold\r\n"
    "ActionID: Kivo-Hold\r\n\r\n";
// The four Extra headers sit between Context and ActionID; the rest is the same as in the form
// without an extra leg.
const std::string kHoldAndHangup =
    "Action: Redirect\r\nChannel: SIP/202-2\r\nExten: hold\r\nPriority: 1\r\nContext: OnHold\r\n"
    "ExtraChannel: SIP/201-1\r\nExtraExten: Hangup\r\nExtraPriority: 1\r\nExtraContext: Hangup\r\n"
    "ActionID: Kivo-Hold\r\n\r\n";

// Only the "Channel" key is set, so that key alone has to be enough to name the channel.
model::ChannelPtr Record(const std::string& name) {
    auto ch = std::make_shared<model::Channel>();
    ch->Set("Channel", name);
    return ch;
}

// A null `ch` is allowed and gives a segment without a channel. The extension 202 reappears in the
// error text expected for such a segment.
model::SegmentPtr Segment(model::ChannelPtr ch) {
    auto seg = std::make_shared<model::KivoSegment>();
    seg->Extension = "202";
    seg->Channel = std::move(ch);
    return seg;
}

class HoldChannelTest : public ::testing::Test {
  protected:
    // Popping empties the queue, so each check sees just the requests sent since the check before
    // it.
    Texts Commands() {
        Texts out;
        while (auto text = q_.TryPop()) out.push_back(*text);
        return out;
    }
    ami::AmiCommandQueue q_{100};
};

// Five forms of target times four forms of extra make 20 pairs that must give identical bytes;
// each target is then sent once more without an extra.
TEST_F(HoldChannelTest, EveryKindOfTargetAndExtraNamesItsChannel) {
    const HoldChannelArg targets[] = {Record("SIP/202-2"), Segment(Record("SIP/202-2")), "SIP/202-2",
                                      std::string("SIP/202-2"),
                                      model::ChannelValue(std::string("SIP/202-2"))};
    const HoldChannelArg extras[] = {Record("SIP/201-1"), Segment(Record("SIP/201-1")), "SIP/201-1",
                                     model::ChannelValue(std::string("SIP/201-1"))};
    for (const auto& target : targets) {
        for (const auto& extra : extras) {
            ASSERT_FALSE(actionHoldChannel(q_, target, extra));
            EXPECT_EQ(Commands(), Texts{kHoldAndHangup});
        }
        ASSERT_FALSE(actionHoldChannel(q_, target));
        EXPECT_EQ(Commands(), Texts{kHoldOnly});
    }
}

TEST_F(HoldChannelTest, AnExtraThatNamesNoChannelIsLeftOut) {
    auto nameless = std::make_shared<model::Channel>();
    // The key is present but holds a number instead of text, which must count as having no name.
    nameless->Set("Channel", 7);
    const HoldChannelArg extras[] = {nullptr,
                                     model::ChannelPtr{},
                                     model::SegmentPtr{},
                                     Segment(nullptr),
                                     "",
                                     nameless,
                                     model::ChannelValue(42LL),
                                     model::ChannelValue(model::TimePoint{})};
    for (const auto& extra : extras) {
        // An unusable extra is no error: the target is still parked, with the shorter request.
        ASSERT_FALSE(actionHoldChannel(q_, "SIP/202-2", extra));
        EXPECT_EQ(Commands(), Texts{kHoldOnly});
    }
}

// The wording depends on where the lookup stops: a missing argument, a segment without a channel
// and a value of the wrong type each have their own text, while an empty name ends in "wrong
// input".
TEST_F(HoldChannelTest, ATargetThatNamesNoChannelSendsNothing) {
    auto nameless = std::make_shared<model::Channel>();
    nameless->Set("Channel", 7);
    const struct {
        HoldChannelArg target;
        std::string error;
    } cases[] = {
        {nullptr, "(actionHoldChannel) No Channel found"},
        {model::SegmentPtr{}, "(actionHoldChannel) No Channel found in Segment null"},
        {Segment(nullptr),
         R"((actionHoldChannel) No Channel found in Segment {"Extension":"202","MeetmeRoom":"","MeetmeUserNum":"",)"
         R"("Type":"","Trying":"","ReqID":"","State":"","Channel":""})"},
        {model::ChannelValue(42LL), "(actionHoldChannel) undefined type"},
        {"", "(actionHoldChannel) wrong input ch = "},
        {model::ChannelPtr{}, "(actionHoldChannel) wrong input ch = "},
        {nameless, "(actionHoldChannel) wrong input ch = "},
        {Segment(nameless), "(actionHoldChannel) wrong input ch = "},
    };
    for (const auto& c : cases) {
        // The extra is a good channel in each case, so the refusal comes from the target alone and
        // the extra leg is not hung up on its own either.
        EXPECT_EQ(actionHoldChannel(q_, c.target, "SIP/201-1").text(), c.error);
        EXPECT_EQ(Commands(), Texts{}) << c.error;
    }
}

}  // namespace
}  // namespace quodex::actions
