#pragma once
// The messages the system pushes to its clients. Each is serialised once into an immutable text
// that every subscriber queue and every connection shares; nothing re-encodes it on the way out.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quodex::ami {
class AmiStruct;
}

namespace quodex::updates {

using Message = std::shared_ptr<const std::string>;

// MessageType values.
inline constexpr std::string_view kAmiType = "AMI";
inline constexpr std::string_view kChannelFeedbackType = "ChannelFeedback";
inline constexpr std::string_view kKivoErrorType = "KivoError";
inline constexpr std::string_view kKivoDebugType = "KivoDebug";
inline constexpr std::string_view kChannelsSummaryType = "ChannelsSummary";

// {"MessageType":<type>,"AMI":{headers in ascending byte order}}
Message AmiMessage(std::string_view message_type, const ami::AmiStruct& m);

// {"MessageType":<type>,"Message":<text>}
Message KivoStringMessage(std::string_view message_type, std::string_view text);

// {"MessageType":"ChannelsSummary","Calls":<calls_json>}; `calls_json` is the call list already
// serialised ("null" before any call was tracked, "[...]" afterwards).
Message KivoChannelMessage(std::string_view calls_json);
// The same with the call list appended in place by `append_calls`, which spares a copy of it.
Message KivoChannelMessage(const std::function<void(std::string&)>& append_calls);

}  // namespace quodex::updates
