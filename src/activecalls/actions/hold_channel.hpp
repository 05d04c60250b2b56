#pragma once
// The shared hold primitive: one Redirect that parks a channel at the hold extension and, when
// given, sends a second channel to be hung up in the same step (so the far party never hears
// the own leg drop first). Queued without waiting for the exchange's answer.
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/model/channel.hpp"
#include "activecalls/model/segment.hpp"
#include "util/error.hpp"

namespace quodex::ami {
class AmiCommandQueue;
}

namespace quodex::actions {

// What names one channel of the Redirect: nothing, a channel record, a segment (its real
// channel), a channel name, or a value read from a channel record (only a text names a channel).
class HoldChannelArg {
  public:
    HoldChannelArg(std::nullptr_t) {}                                                        // NOLINT
    HoldChannelArg(model::ChannelPtr channel) : ref_(std::move(channel)) {}                  // NOLINT
    HoldChannelArg(model::SegmentPtr segment) : ref_(std::move(segment)) {}                  // NOLINT
    HoldChannelArg(std::string_view name) : ref_(model::ChannelValue(std::string(name))) {}  // NOLINT
    HoldChannelArg(const std::string& name) : HoldChannelArg(std::string_view(name)) {}      // NOLINT
    HoldChannelArg(const char* name) : HoldChannelArg(std::string_view(name)) {}             // NOLINT
    template <std::same_as<model::ChannelValue> V>
    HoldChannelArg(const V& value) : ref_(value) {}  // NOLINT

    using Ref = std::variant<std::monostate, model::ChannelPtr, model::SegmentPtr, model::ChannelValue>;
    const Ref& ref() const { return ref_; }

  private:
    Ref ref_;
};

// A Redirect of `channel` to the hold extension (OnHold/hold); the caller adds any extra channel
// and the ActionID.
ami::AmiAction RedirectToHold(const std::string& channel);

// Redirects `target` to OnHold/hold and, when `extra` names a channel, that channel to
// Hangup/Hangup. Only the target must resolve; an extra that names nothing is left out.
Error actionHoldChannel(ami::AmiCommandQueue& q, const HoldChannelArg& target,
                        const HoldChannelArg& extra = nullptr);

}  // namespace quodex::actions
