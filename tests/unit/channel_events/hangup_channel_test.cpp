// The shared hang-up primitive: which channel a target names, and the one action it queues.
#include "activecalls/actions/hangup_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "activecalls/ami/command_queue.hpp"
#include "handler_fixture.hpp"

namespace quodex::actions {
namespace {

using events::testing::HangupText;
using model::ChannelValue;

// Calls actionHangupChannel with each form of target on a bare command queue, without handlers or
// a call model. A text, a channel record, a segment or a ChannelValue is reduced to a channel
// name; a usable name queues one Hangup action, and the other targets give an error and leave the
// queue empty. Records are built straight from field values, so a test can leave the name out or
// give it the wrong type.
model::ChannelPtr Record(std::initializer_list<model::Channel::Values::value_type> values) {
    return std::make_shared<model::Channel>(values);
}

TEST(HangupChannelTest, EachKindOfTargetNamesItsChannel) {
    auto phone = Record({{"Channel", std::string("SIP/201-00000001")}});
    auto seg = std::make_shared<model::KivoSegment>();
    seg->Channel = Record({{"Channel", std::string("SIP/202-00000002")}});
    // The overload is picked at compile time from the argument's type, so the table holds lambdas
    // that make the call and not the targets themselves. They capture the locals above by
    // reference, which is fine while the loop runs in the same scope.
    struct Case {
        const char* what;
        std::function<Error(ami::AmiCommandQueue&)> run;
        std::string queued;
    } cases[] = {
        {"text", [](auto& q) { return actionHangupChannel(q, "SIP/201-00000001"); },
         HangupText("SIP/201-00000001")},
        {"record", [&](auto& q) { return actionHangupChannel(q, phone); }, HangupText("SIP/201-00000001")},
        {"segment", [&](auto& q) { return actionHangupChannel(q, seg); }, HangupText("SIP/202-00000002")},
        {"text value",
         [](auto& q) {
             return actionHangupChannel(q, ChannelValue(std::string("IAX2/KivoMobilePhone201-7")));
         },
         HangupText("IAX2/KivoMobilePhone201-7")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new queue for each case keeps a leftover action from satisfying the next one.
        ami::AmiCommandQueue q;
        EXPECT_FALSE(c.run(q));
        EXPECT_EQ(q.TryPop(), c.queued);
        EXPECT_EQ(q.size(), 0u);
    }
}

TEST(HangupChannelTest, TargetsWithoutAChannelNameQueueNothing) {
    auto nameless = Record({{"state", std::string("Up")}});
    auto numbered = Record({{"Channel", 7LL}});
    auto empty_seg = std::make_shared<model::KivoSegment>();
    // The error for a segment without a channel prints the segment as JSON, so these two values
    // must show up in the expected text.
    empty_seg->Extension = "201";
    empty_seg->Type = "Phone";
    // The typed null pointers reach the segment and record overloads, while a bare nullptr has a
    // message of its own. A missing name, a numeric name and an empty text all end in the same
    // "wrong input" error.
    struct Case {
        const char* what;
        std::function<Error(ami::AmiCommandQueue&)> run;
        std::string err;
    } cases[] = {
        {"nothing", [](auto& q) { return actionHangupChannel(q, nullptr); },
         "(actionHangupChannel) No Channel found"},
        {"absent segment", [](auto& q) { return actionHangupChannel(q, model::SegmentPtr()); },
         "(actionHangupChannel) No Channel found in Segment null"},
        {"segment without channel", [&](auto& q) { return actionHangupChannel(q, empty_seg); },
         R"((actionHangupChannel) No Channel found in Segment {"Extension":"201","MeetmeRoom":"",)"
         R"("MeetmeUserNum":"","Type":"Phone","Trying":"","ReqID":"","State":"","Channel":""})"},
        {"absent record", [](auto& q) { return actionHangupChannel(q, model::ChannelPtr()); },
         "(actionHangupChannel) wrong input ch = "},
        {"record without name", [&](auto& q) { return actionHangupChannel(q, nameless); },
         "(actionHangupChannel) wrong input ch = "},
        {"record with a number as name", [&](auto& q) { return actionHangupChannel(q, numbered); },
         "(actionHangupChannel) wrong input ch = "},
        {"empty text", [](auto& q) { return actionHangupChannel(q, ""); },
         "(actionHangupChannel) wrong input ch = "},
        {"number value", [](auto& q) { return actionHangupChannel(q, ChannelValue(42LL)); },
         "(actionHangupChannel) undefined type"},
        {"time value",
         [](auto& q) { return actionHangupChannel(q, ChannelValue(std::chrono::system_clock::now())); },
         "(actionHangupChannel) undefined type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ami::AmiCommandQueue q;
        EXPECT_EQ(c.run(q).text(), c.err);
        EXPECT_EQ(q.size(), 0u);
    }
}

TEST(HangupChannelTest, LineBreaksInANameCannotAddHeaders) {
    ami::AmiCommandQueue q;
    // The name is written twice, as Channel and inside ActionID, so the breaks have to be dropped
    // in both places.
    ASSERT_FALSE(actionHangupChannel(q, "SIP/1\r\nAction: Originate"));
    EXPECT_EQ(q.TryPop(),
              "Action: Hangup\r\nChannel: SIP/1Action: Originate\r\n"
              "ActionID: Kivo-Hangup-SIP/1Action: Originate\r\n\r\n");
}

}  // namespace
}  // namespace quodex::actions
