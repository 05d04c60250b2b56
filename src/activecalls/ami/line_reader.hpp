#pragma once
// Buffered line reading from a socket: each line comes with its line ending, as the AMI
// framing needs to see whether a line is exactly "\r\n".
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

    static constexpr std::size_t kMaxLine = 1 << 20;  // beyond this a line is handed out in pieces

private:
    bool Fill(std::optional<std::chrono::steady_clock::time_point> deadline, Status& status);

    int fd_;
    std::string buf_;
    std::size_t start_ = 0;
};

}  // namespace quodex::ami
