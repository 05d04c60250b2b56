#pragma once
// The shared hang-up primitive: queues a Hangup for one channel and returns without waiting for
// the exchange's answer. The target may be a channel record, a segment (its real channel), a
// channel name, or nothing.
#include <concepts>
#include <cstddef>
#include <string_view>

#include "activecalls/model/channel.hpp"
#include "activecalls/model/segment.hpp"
#include "util/error.hpp"

namespace quodex::ami {
class AmiCommandQueue;
}

namespace quodex::actions {

Error actionHangupChannel(ami::AmiCommandQueue& q, std::nullptr_t);
Error actionHangupChannel(ami::AmiCommandQueue& q, const model::ChannelPtr& channel);
Error actionHangupChannel(ami::AmiCommandQueue& q, const model::SegmentPtr& segment);
Error actionHangupChannel(ami::AmiCommandQueue& q, std::string_view name);
// A name read from a channel record may hold any value kind; only a text names a channel.
Error HangupChannelValue(ami::AmiCommandQueue& q, const model::ChannelValue& name);
template <std::same_as<model::ChannelValue> V>
Error actionHangupChannel(ami::AmiCommandQueue& q, const V& name) {
    return HangupChannelValue(q, name);
}

}  // namespace quodex::actions
