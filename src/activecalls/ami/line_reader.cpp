/*
 * Bytes from the socket collect in one buffer, and start_ marks the first one not yet taken.
 * ReadLine and Peek hand out views into that buffer and call Fill only when it lacks what they
 * need. Fill may move or reallocate the bytes, so a view holds only until the next read.
 */
#include "activecalls/ami/line_reader.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quodex::ami {

bool LineReader::Fill(std::optional<std::chrono::steady_clock::time_point> deadline, Status& status) {
    if (start_ > 0 && start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    } else if (start_ > 64 * 1024) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    if (deadline) {
        // The time left is worked out anew after an interrupted poll. Less than a whole
        // millisecond rounds down to 0 and counts as a timeout.
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                status = Status::kTimeout;
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) break;
            if (r < 0 && errno != EINTR) {
                status = Status::kClosed;
                return false;
            }
        }
    }
    std::size_t old = buf_.size();
    buf_.resize(old + kReadSize);
    ssize_t n;
    do {
        n = ::recv(fd_, buf_.data() + old, kReadSize, 0);
    } while (n < 0 && errno == EINTR);
    // An orderly end of the stream (0) and a receive error both become kClosed.
    if (n <= 0) {
        buf_.resize(old);
        status = Status::kClosed;
        return false;
    }
    buf_.resize(old + static_cast<std::size_t>(n));
    return true;
}

LineReader::Status LineReader::Peek(std::string_view& data,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (start_ == buf_.size()) {
        Status status = Status::kLine;
        if (!Fill(deadline, status)) return status;
    }
    data = std::string_view(buf_).substr(start_);
    return Status::kLine;
}

LineReader::Status LineReader::ReadLine(std::string_view& line,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::size_t scanned = start_;
    for (;;) {
        std::size_t nl = buf_.find('\n', scanned);
        if (nl != std::string::npos) {
            line = std::string_view(buf_).substr(start_, nl + 1 - start_);
            start_ = nl + 1;
            return Status::kLine;
        }
        // The piece is everything unread, so it can exceed kMaxLine by part of one read.
        if (buf_.size() - start_ >= kMaxLine) {
            line = std::string_view(buf_).substr(start_);
            start_ = buf_.size();
            return Status::kTooLong;
        }
        scanned = buf_.size();
        std::size_t before = start_;
        Status status = Status::kLine;
        // An unfinished line stays buffered, so a call after a timeout carries on with it.
        if (!Fill(deadline, status)) return status;
        // With start_ 70000 and 70100 bytes buffered, Fill drops 70000 and scanned goes from 70100
        // to 100.
        scanned -= before - start_;  // Fill may have moved the unread bytes to the front
    }
}

}  // namespace quodex::ami
