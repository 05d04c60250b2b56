#include "activecalls/ami/ami_framer.hpp"

#include <cstring>

#include "util/log.hpp"

namespace quodex::ami {

void AmiFramer::Drop() {
    if (!oversize_) {
        log::Printf("AMI message longer than {} bytes dropped", kMaxMessage);
        ++dropped_;
    }
    oversize_ = true;
    message_.clear();
}

bool AmiFramer::AddLine(std::string_view line, bool too_long) {
    if (complete_) {
        message_.clear();
        complete_ = false;
    }
    if (too_long) {
        Drop();
        in_long_line_ = true;
        return false;
    }
    if (in_long_line_) {
        // The end of a line that came in pieces: even a bare "\r\n" here ends that line, not
        // the dropped message.
        in_long_line_ = false;
        return false;
    }
    // Checked before the end: the empty line that takes a message past the limit still ends it
    // (else the dropped message would swallow the next one).
    if (!oversize_ && message_.size() + line.size() > kMaxMessage) Drop();
    if (line != "\r\n") {
        if (!oversize_) message_.append(line);
        return false;
    }
    if (oversize_) {
        oversize_ = false;
        return false;
    }
    message_.append(line);
    complete_ = true;
    return true;
}

std::size_t AmiFramer::FindEnd(std::string_view data) {
    const char* d = data.data();
    const std::size_t n = data.size();
    if (n == 0) return std::string_view::npos;
    if (edge_ == Edge::kLineStartCr && d[0] == '\n') {
        edge_ = Edge::kLineStart;
        return 1;
    }
    if (edge_ == Edge::kLineStart && d[0] == '\r') {
        if (n == 1) {
            edge_ = Edge::kLineStartCr;
            return std::string_view::npos;
        }
        if (d[1] == '\n') return 2;
    }
    // Every other end is a line feed followed by the line "\r\n".
    for (std::size_t from = 0;;) {
        const void* found = std::memchr(d + from, '\n', n - from);
        if (found == nullptr) {
            edge_ = Edge::kInLine;
            return std::string_view::npos;
        }
        std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(found) - d);
        if (nl + 1 == n) {
            edge_ = Edge::kLineStart;
            return std::string_view::npos;
        }
        if (d[nl + 1] == '\r') {
            if (nl + 2 == n) {
                edge_ = Edge::kLineStartCr;
                return std::string_view::npos;
            }
            if (d[nl + 2] == '\n') {
                edge_ = Edge::kLineStart;
                return nl + 3;
            }
        }
        from = nl + 1;
    }
}

std::optional<std::string_view> AmiFramer::Take(std::string_view& data) {
    if (complete_) {
        message_.clear();
        complete_ = false;
    }
    while (!data.empty()) {
        std::size_t end = FindEnd(data);
        std::size_t piece = end == std::string_view::npos ? data.size() : end;
        std::string_view bytes = data.substr(0, piece);
        data.remove_prefix(piece);
        if (!oversize_ && message_.size() + piece > kMaxMessage) Drop();
        if (end == std::string_view::npos) {
            if (!oversize_) message_.append(bytes);
            return std::nullopt;
        }
        if (oversize_) {
            oversize_ = false;  // the end of the dropped message; the next one starts here
            continue;
        }
        if (message_.empty()) return bytes;
        message_.append(bytes);
        complete_ = true;
        return std::string_view(message_);
    }
    return std::nullopt;
}

}  // namespace quodex::ami
