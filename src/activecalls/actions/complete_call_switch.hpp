#pragma once
// Joins the far party of a call with the new leg that took over the other side (call switch,
// transfer, leaving a conference): one AMI Bridge of the two channels. The answer is not awaited.
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "activecalls/model/channel.hpp"
#include "activecalls/model/segment.hpp"
#include "util/error.hpp"

namespace quodex::ami {
class AmiCommandQueue;
class UpdateSink;
}  // namespace quodex::ami

namespace quodex::actions {

// What names one channel of the bridge: nothing, a channel record, a segment (its real channel),
// a channel name, or a value read from a channel record (only a text names a channel).
class BridgeEnd {
  public:
    BridgeEnd(std::nullptr_t) {}  // NOLINT: implicit on purpose, like the callers' arguments
    BridgeEnd(model::ChannelPtr channel) : ref_(std::move(channel)) {}                  // NOLINT
    BridgeEnd(model::SegmentPtr segment) : ref_(std::move(segment)) {}                  // NOLINT
    BridgeEnd(std::string_view name) : ref_(model::ChannelValue(std::string(name))) {}  // NOLINT
    BridgeEnd(const char* name) : BridgeEnd(std::string_view(name)) {}                  // NOLINT
    template <std::same_as<model::ChannelValue> V>
    BridgeEnd(const V& value) : ref_(value) {}  // NOLINT

    using Ref = std::variant<std::monostate, model::ChannelPtr, model::SegmentPtr, model::ChannelValue>;
    const Ref& ref() const { return ref_; }

  private:
    Ref ref_;
};

// Sends the debug text naming both channels to `debug` (may be null) and queues the Bridge; the
// Asterisk 6 flavour takes no Tone header.
Error actionCompleteCallSwitch(ami::AmiCommandQueue& q, ami::UpdateSink* debug, bool asterisk6,
                               const BridgeEnd& first, const BridgeEnd& second);

}  // namespace quodex::actions
