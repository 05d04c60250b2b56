#pragma once
// A broadcast message framed once: the same bytes go to every connection, the compressed frame
// to those that agreed to permessage-deflate and the plain one to the others.
#include <memory>
#include <string>

#include "activecalls/updates/update_messages.hpp"

namespace quodex::websocket {

struct SharedFrame {
    updates::Message text;
    std::string plain;     // a whole text frame
    std::string deflated;  // a whole compressed text frame; empty when it was not asked for
    bool call_list = false;

    static std::shared_ptr<const SharedFrame> Make(updates::Message text, bool with_deflated);
};

// The frame of a message written to sessions one by one (the call list each new connection gets
// first): the same message as the last time gives the same frame, so that a thousand connections
// coming in at once share one copy (and one compression) instead of making one each.
std::shared_ptr<const SharedFrame> FrameFor(const updates::Message& text, bool with_deflated);

// A call list that has not started on its way is replaced by a newer one (see the session).
bool IsCallList(std::string_view message);

}  // namespace quodex::websocket
