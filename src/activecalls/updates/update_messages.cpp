/*
 * Builds each client message by writing a JSON object straight into one string, which is then
 * moved, not copied, into a shared constant.
 */
#include "activecalls/updates/update_messages.hpp"

#include <utility>

#include "activecalls/ami/ami_struct.hpp"
#include "util/json_writer.hpp"

namespace quodex::updates {
namespace {

Message Freeze(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

Message AmiMessage(std::string_view message_type, const ami::AmiStruct& m) {
    std::string out;
    json::ObjectWriter w(out);
    w.String("MessageType", message_type).Raw("AMI", m.String());
    w.Close();
    return Freeze(std::move(out));
}

Message KivoStringMessage(std::string_view message_type, std::string_view text) {
    std::string out;
    json::ObjectWriter w(out);
    w.String("MessageType", message_type).String("Message", text);
    w.Close();
    return Freeze(std::move(out));
}

Message KivoChannelMessage(std::string_view calls_json) {
    return KivoChannelMessage([&](std::string& out) {
        // The extra byte is for the closing brace, so even a long call list makes the string grow
        // just once from here on.
        out.reserve(out.size() + calls_json.size() + 1);
        out.append(calls_json);
    });
}

Message KivoChannelMessage(const std::function<void(std::string&)>& append_calls) {
    std::string out;
    json::ObjectWriter w(out);
    // The empty raw value leaves the object open right after the key, so append_calls must add
    // exactly one JSON value and nothing else.
    w.String("MessageType", kChannelsSummaryType).Raw("Calls", "");
    append_calls(out);
    w.Close();
    return Freeze(std::move(out));
}

}  // namespace quodex::updates
