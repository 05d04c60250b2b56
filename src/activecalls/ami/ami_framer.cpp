#include "activecalls/ami/ami_framer.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // Every other end is a line feed followed by the line "\r\n": looked for sixteen places at
    // a time, as a message has a dozen lines or more and only one such end.
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; i + 18 <= n; i += 16) {
        __m128i at0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        __m128i at1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
        __m128i at2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 2));
        __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at0, lf), _mm_cmpeq_epi8(at1, cr)),
                                    _mm_cmpeq_epi8(at2, lf));
        if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0) {
            edge_ = Edge::kLineStart;
            return i + static_cast<std::size_t>(std::countr_zero(mask)) + 3;
        }
    }
#endif
    for (; i + 2 < n; ++i) {
        if (d[i] == '\n' && d[i + 1] == '\r' && d[i + 2] == '\n') {
            edge_ = Edge::kLineStart;
            return i + 3;
        }
    }
    if (d[n - 1] == '\n')
        edge_ = Edge::kLineStart;
    else if (n >= 2 && d[n - 2] == '\n' && d[n - 1] == '\r')
        edge_ = Edge::kLineStartCr;
    else
        edge_ = Edge::kInLine;
    return std::string_view::npos;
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
