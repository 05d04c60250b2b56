#include "websocket/shared_frame.hpp"

#include <utility>

#include "websocket/frame.hpp"
#include "websocket/permessage_deflate.hpp"

namespace quodex::websocket {

bool IsCallList(std::string_view message) {
    return message.starts_with(R"({"MessageType":"ChannelsSummary",)");
}

std::shared_ptr<const SharedFrame> SharedFrame::Make(updates::Message text, bool with_deflated) {
    auto f = std::make_shared<SharedFrame>();
    f->plain = BuildFrame(Opcode::kText, *text);
    if (with_deflated) f->deflated = BuildFrame(Opcode::kText, DeflateMessage(*text), true);
    f->call_list = IsCallList(*text);
    f->text = std::move(text);
    return f;
}

}  // namespace quodex::websocket
