#include "activecalls/ami/ami_struct.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "util/json_writer.hpp"

namespace quodex::ami {

const re2::RE2& HeaderPattern() {
    static const re2::RE2 re(R"((?m)^(\w[^:]*):\s(.*)\s$)");
    return re;
}

const re2::RE2& CallerIdPattern() {
    static const re2::RE2 re(R"(([^<]*)(<.*>)?)");
    return re;
}

Error PrepareAmiPatterns() {
    if (!HeaderPattern().ok() || !CallerIdPattern().ok()) return Error::New("Error in regexp Compile");
    return {};
}

namespace {

// The classes of the header pattern: \w and \s are ASCII only, and every other byte, whether or
// not it belongs to valid UTF-8, is an ordinary character of a name or a value.
constexpr bool IsWord(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
constexpr bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::size_t AmiStruct::IndexOf(std::string_view name) const {
    const char* text = text_.data();
    for (std::size_t i = 0; i < count_; ++i) {
        const Header& h = at(i);
        if (h.name_len == name.size() && std::memcmp(text + h.name, name.data(), name.size()) == 0) return i;
    }
    return count_;
}

const AmiStruct::Header* AmiStruct::Find(std::string_view name) const {
    std::size_t i = IndexOf(name);
    return i < count_ ? &at(i) : nullptr;
}

void AmiStruct::Add(std::size_t name, std::size_t name_len, std::size_t value, std::size_t value_len) {
    std::size_t i = IndexOf(std::string_view(text_.data() + name, name_len));
    if (i < count_) {
        at(i).value = static_cast<std::uint32_t>(value);
        at(i).value_len = static_cast<std::uint32_t>(value_len);
        return;
    }
    Header h{static_cast<std::uint32_t>(name), static_cast<std::uint32_t>(name_len),
             static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value_len)};
    if (count_ < kInline)
        inline_[count_] = h;
    else
        more_.push_back(h);
    ++count_;
}

void AmiStruct::Set(std::string_view name, std::string_view value) {
    std::size_t i = IndexOf(name);
    std::size_t at_name = i < count_ ? at(i).name : text_.size();
    if (i == count_) text_.append(name);
    std::size_t at_value = text_.size();
    text_.append(value);
    Add(at_name, name.size(), at_value, value.size());
}

// The header lines of the wire text, by the rules of HeaderPattern() read one byte at a time:
// a header starts at a line start with a word character; its name runs to the first colon, over
// line ends if need be; one blank follows the colon; the value runs to the end of its line, less
// one final blank; or, when an empty line or the end of the text follows, the value is the whole
// rest of the line and that line's line feed is the final blank. The search goes on after the
// value's line; where a start fails, it goes on at the next line start.
void AmiStruct::ParseHeaders() {
    const char* t = text_.data();
    const std::size_t n = text_.size();
    std::size_t colon = 0;  // the first colon at or after the current line start (0: not looked yet)
    bool colon_known = false;
    std::size_t s = 0;
    while (s < n) {
        std::size_t next_line;  // where the search goes on
        std::size_t c = 0;
        bool matched = false;
        if (IsWord(static_cast<unsigned char>(t[s]))) {
            if (!colon_known || colon < s) {
                const void* found = std::memchr(t + s, ':', n - s);
                if (found == nullptr) return;  // no later start can reach a colon either
                colon = static_cast<std::size_t>(static_cast<const char*>(found) - t);
                colon_known = true;
            }
            c = colon;
            if (c + 1 < n && IsBlank(static_cast<unsigned char>(t[c + 1]))) {
                std::size_t p = c + 2;
                const void* nl = p < n ? std::memchr(t + p, '\n', n - p) : nullptr;
                std::size_t e = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - t) : n;
                if (e < n && (e + 1 == n || t[e + 1] == '\n')) {
                    Add(s, c - s, p, e - p);
                    matched = true;
                } else if (e > p && IsBlank(static_cast<unsigned char>(t[e - 1]))) {
                    Add(s, c - s, p, e - 1 - p);
                    matched = true;
                }
                if (matched) {
                    s = e + 1;
                    continue;
                }
            }
        }
        const void* nl = std::memchr(t + s, '\n', n - s);
        if (nl == nullptr) return;
        next_line = static_cast<std::size_t>(static_cast<const char*>(nl) - t) + 1;
        s = next_line;
    }
}

std::string AmiStruct::Get(std::string_view name) const { return std::string(View(name)); }

std::string_view AmiStruct::View(std::string_view name) const {
    const auto* h = Find(name);
    return h ? Value(*h) : std::string_view();
}

bool AmiStruct::IsDefined(std::string_view name) const { return Find(name) != nullptr; }

std::string AmiStruct::GetChannelName() const {
    for (std::string_view key : {"Channel", "Channel1", "Source"})
        if (const auto* h = Find(key)) return std::string(Value(*h));
    return {};
}

std::string AmiStruct::GetState() const {
    if (const auto* h = Find("ChannelStateDesc")) return std::string(Value(*h));
    return Get("State");
}

std::string AmiStruct::GetClidNum() const {
    if (const auto* h = Find("CallerIDNum")) return std::string(Value(*h));
    return Get("CallerID");
}

std::string AmiStruct::String() const {
    std::vector<HeaderView> sorted;
    sorted.reserve(count_);
    std::size_t bytes = 2;
    for (std::size_t i = 0; i < count_; ++i) {
        sorted.push_back(header(i));
        bytes += sorted.back().first.size() + sorted.back().second.size() + 6;
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    out.reserve(bytes);
    json::ObjectWriter w(out);
    for (const auto& [name, value] : sorted) w.String(name, value);
    w.Close();
    return out;
}

Result<AmiStruct> createAmiStruct(std::string_view text) {
    AmiStruct m{std::string(text)};
    m.ParseHeaders();
    if (m.size() == 0)
        return Error::New("ActiveCalls: (createAmiStruct) can't read asterisk ami massage update");
    return m;
}

}  // namespace quodex::ami
