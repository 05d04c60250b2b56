/*
 * Compares the JSON text of the message builders with expected literals, byte for byte. The
 * messages are built while the case table is initialised, and the loop then checks the pointer
 * before it reads the text. The cases cover header objects, error and debug texts, and call lists
 * that arrive as ready JSON.
 */
#include "activecalls/updates/update_messages.hpp"

#include <gtest/gtest.h>

#include "activecalls/ami/ami_struct.hpp"

namespace quodex::updates {
namespace {

// Keeps the pairs as the caller lists them, so a case can pass Event before Channel and still want
// Channel first in the text. Uppercase keys are wanted before lowercase ones: ActionID, Channel,
// Event, accountcode.
ami::AmiStruct Headers(std::initializer_list<std::pair<const char*, const char*>> headers) {
    ami::AmiStruct m;
    for (const auto& [k, v] : headers) m.Set(k, v);
    return m;
}

TEST(UpdateMessages, ExactTexts) {
    struct Case {
        const char* name;
        Message got;
        std::string want;
    } cases[] = {
        {"raw AMI message, headers sorted by byte",
         AmiMessage(
             kAmiType,
             Headers(
                 {{"Event", "Newstate"}, {"Channel", "SIP/201-1"}, {"ActionID", "7"}, {"accountcode", ""}})),
         R"({"MessageType":"AMI","AMI":{"ActionID":"7","Channel":"SIP/201-1","Event":"Newstate","accountcode":""}})"},
        {"feedback of a failed switch",
         AmiMessage(
             kChannelFeedbackType,
             Headers(
                 {{"Via", "Mobile"}, {"ReqID", "12"}, {"Feedback", "CallSwitchFailed"}, {"Exten", "201"}})),
         R"({"MessageType":"ChannelFeedback","AMI":{"Exten":"201","Feedback":"CallSwitchFailed","ReqID":"12","Via":"Mobile"}})"},
        {"error text is escaped", KivoStringMessage(kKivoErrorType, "(FindID) \"x\" <y>\n"),
         R"({"MessageType":"KivoError","Message":"(FindID) \"x\" \u003cy\u003e\n"})"},
        {"debug text", KivoStringMessage(kKivoDebugType, "hello"),
         R"({"MessageType":"KivoDebug","Message":"hello"})"},
        {"no call tracked yet", KivoChannelMessage("null"),
         R"({"MessageType":"ChannelsSummary","Calls":null})"},
        {"all calls ended", KivoChannelMessage("[]"), R"({"MessageType":"ChannelsSummary","Calls":[]})"},
        {"calls are embedded as given", KivoChannelMessage(R"([{"ID":"1"}])"),
         R"({"MessageType":"ChannelsSummary","Calls":[{"ID":"1"}]})"},
    };
    for (const auto& c : cases) {
        // Must be an ASSERT: the next line dereferences the pointer.
        ASSERT_NE(c.got, nullptr) << c.name;
        EXPECT_EQ(*c.got, c.want) << c.name;
    }
}

}  // namespace
}  // namespace quodex::updates
