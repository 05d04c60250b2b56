/*
 * Builds the frames of a text message once and shares them as read-only objects, remembering the
 * latest one for callers that send the same message again.
 */
#include "websocket/shared_frame.hpp"

#include <mutex>
#include <utility>

#include "websocket/frame.hpp"
#include "websocket/permessage_deflate.hpp"

namespace quodex::websocket {

// Compares the exact opening bytes, so the message must be written with MessageType first and
// without blanks.
bool IsCallList(std::string_view message) {
    return message.starts_with(R"({"MessageType":"ChannelsSummary",)");
}

// The text must not be null; it is moved into the frame last because the lines before still read
// it.
std::shared_ptr<const SharedFrame> SharedFrame::Make(updates::Message text, bool with_deflated) {
    auto f = std::make_shared<SharedFrame>();
    f->plain = BuildFrame(Opcode::kText, *text);
    if (with_deflated) f->deflated = BuildFrame(Opcode::kText, DeflateMessage(*text), true);
    f->call_list = IsCallList(*text);
    f->text = std::move(text);
    return f;
}

}  // namespace quodex::websocket

namespace quodex::websocket {

std::shared_ptr<const SharedFrame> FrameFor(const updates::Message& text, bool with_deflated) {
    static std::mutex mu;
    static std::shared_ptr<const SharedFrame> last;
    {
        // A remembered frame without a compressed form does not serve a caller who wants one, so
        // it is built anew.
        std::lock_guard lock(mu);
        if (last && last->text == text && (!with_deflated || !last->deflated.empty())) return last;
    }
    // Built outside the lock: a compression must not hold up other connections' writes.
    auto frame = SharedFrame::Make(text, with_deflated);
    // Two threads may build the same frame at once; each returns its own and the later one is
    // remembered.
    std::lock_guard lock(mu);
    last = frame;
    return frame;
}

}  // namespace quodex::websocket
