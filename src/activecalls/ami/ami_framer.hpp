#pragma once
// Cuts the AMI byte stream into messages: lines are collected until a line that is exactly
// "\r\n", which ends the message. A message that grows past the limit is dropped whole.
#include <cstddef>
#include <string>
#include <string_view>

namespace quodex::ami {

class AmiFramer {
public:
    static constexpr std::size_t kMaxMessage = 1 << 20;

    // Adds one line (with its line ending). True when it completed a message, which message()
    // then holds until the next call. `too_long` marks a piece of a line that had no end in sight.
    bool AddLine(std::string_view line, bool too_long = false);
    const std::string& message() const { return message_; }
    // Messages dropped for their size since the start.
    std::size_t dropped() const { return dropped_; }

private:
    std::string message_;
    bool complete_ = false;
    bool oversize_ = false;
    bool in_long_line_ = false;  // the last piece was too long: the next one ends its line
    std::size_t dropped_ = 0;
};

}  // namespace quodex::ami
