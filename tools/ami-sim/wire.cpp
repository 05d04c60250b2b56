/*
 * Turns manager protocol bytes into blocks and headers, and text back into wire form. ActionFramer
 * collects incoming bytes into blocks that Next hands out in arrival order; ParseHeaders splits
 * such a block into pairs, which FindHeader searches. The framer keeps partial input between
 * calls, while the free functions hold no state.
 */
#include "wire.hpp"

#include <cctype>

namespace amisim {

namespace {

std::string_view StripCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter because std::tolower is undefined for negative char values, which bytes
        // above 127 can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::vector<Header> ParseHeaders(std::string_view block) {
    std::vector<Header> headers;
    while (!block.empty()) {
        auto eol = block.find('\n');
        auto line = StripCr(block.substr(0, eol));
        // Without the npos case, eol + 1 would wrap to 0 and the loop would never end.
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return headers;
}

std::string FindHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (EqualsNoCase(n, name)) return v;
    }
    return {};
}

void ActionFramer::Feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (auto eol = pending_.find('\n'); eol != std::string::npos; eol = pending_.find('\n', start)) {
        // This view points into pending_, so consumed bytes are erased only after the loop.
        std::string_view line(pending_.data() + start, eol + 1 - start);
        start = eol + 1;
        bool empty = line == "\n" || line == "\r\n";
        if (empty && block_.empty()) continue;  // Asterisk ignores empty lines between actions
        block_.append(line);
        if (empty) {
            ready_.push_back(std::move(block_));
            block_.clear();
        }
    }
    pending_.erase(0, start);
    // Counts only unfinished input, as completed blocks have already moved to ready_. The flag is
    // never reset.
    if (pending_.size() + block_.size() > kMaxBlockBytes) overflowed_ = true;
}

std::optional<std::string> ActionFramer::Next() {
    if (next_ready_ == ready_.size()) {
        ready_.clear();
        next_ready_ = 0;
        return std::nullopt;
    }
    // Blocks are moved out by index, and the emptied slots stay until a call finds none left.
    return std::move(ready_[next_ready_++]);
}

std::string ToWire(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    while (!text.empty()) {
        auto eol = text.find('\n');
        auto line = StripCr(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        out.append(line).append("\r\n");
    }
    if (out.empty()) return "\r\n";
    // "A: b" gains its empty line here, while "A: b\n\n" already ends in one and stays as is.
    if (!out.ends_with("\r\n\r\n")) out.append("\r\n");
    return out;
}

}  // namespace amisim
