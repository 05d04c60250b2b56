#pragma once
// Buffered reading from a socket: line by line, each line with its line ending (as the AMI
// framing needs to see whether a line is exactly "\r\n"), or whatever was read, for a framer that
// cuts messages out of the read buffer itself.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quodex::ami {

class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}

    enum class Status { kLine, kClosed, kTimeout, kTooLong };

    // Reads up to and including the next line feed. `deadline` bounds the wait (none: wait
    // for ever). A line longer than `max_line` is handed out in pieces with kTooLong.
    Status ReadLine(std::string_view& line,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // The bytes read and not yet taken, reading more first when there are none (kLine when
    // `data` holds some). They stay in place until Consume() and the next read.
    Status Peek(std::string_view& data,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Marks the first `n` bytes of what Peek() gave as taken.
    void Consume(std::size_t n) { start_ += n; }
    // Bytes read and not yet taken: while there are some, the next Peek() does not wait.
    bool HasUnread() const { return start_ < buf_.size(); }

    static constexpr std::size_t kReadSize = 16 * 1024;  // taken from the socket at most at once
    static constexpr std::size_t kMaxLine = 1 << 20;  // beyond this a line is handed out in pieces

  private:
    bool Fill(std::optional<std::chrono::steady_clock::time_point> deadline, Status& status);

    int fd_;
    std::string buf_;
    std::size_t start_ = 0;
};

}  // namespace quodex::ami
