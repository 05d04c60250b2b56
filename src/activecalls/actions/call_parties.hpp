#pragma once
// Which side of a call is the acting user's: the calling party when its extension is the user's,
// else the called party when that one is; the other side is the far party.
#include <string>
#include <string_view>

#include "activecalls/model/call.hpp"

namespace quodex::actions {

struct CallParties {
    model::SegmentPtr own;  // null when the user is neither party
    model::SegmentPtr far;
    bool user_calls = false;   // the user is the calling party
    bool user_called = false;  // the user is the called party
};

CallParties PartiesOf(const model::KivoCall& call, std::string_view user_extension);

// The channel record carrying a party; null for a missing party or channel.
model::ChannelPtr ChannelOf(const model::SegmentPtr& seg);
// Its name; "" when anything is missing.
std::string ChannelNameOf(const model::SegmentPtr& seg);
// The "state" text of a channel record ("" when missing).
std::string StateOf(const model::ChannelPtr& ch);

}  // namespace quodex::actions
