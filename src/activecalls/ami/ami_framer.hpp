#pragma once
// Cuts the AMI byte stream into messages: lines are collected until a line that is exactly
// "\r\n", which ends the message. A message that grows past the limit is dropped whole.
#include <cstddef>
#include <optional>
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

    // The same cut over the bytes as they were read, whole reads at a time: takes bytes from the
    // front of `data` up to the end of the first message they complete and returns that message,
    // or takes all of `data` and returns nothing. The message is a view into `data` when it came
    // whole in it (no copy), else into the framer; valid until the next call or until `data`'s
    // bytes go. A framer is fed either this way or line by line, not both.
    std::optional<std::string_view> Take(std::string_view& data);

    // Messages dropped for their size since the start.
    std::size_t dropped() const { return dropped_; }

  private:
    void Drop();
    // Where in `data` the message under way ends (one past its last byte), or npos.
    std::size_t FindEnd(std::string_view data);

    std::string message_;
    bool complete_ = false;
    bool oversize_ = false;
    bool in_long_line_ = false;  // the last piece was too long: the next one ends its line
    std::size_t dropped_ = 0;

    // Take's place in the line structure after the bytes it has seen: inside a line, at a line
    // start, or at a line start after a "\r" (a message ends if "\n" follows).
    enum class Edge { kInLine, kLineStart, kLineStartCr } edge_ = Edge::kLineStart;
};

}  // namespace quodex::ami
