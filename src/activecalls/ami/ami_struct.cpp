#include "activecalls/ami/ami_struct.hpp"

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>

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
constexpr bool IsWordByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
constexpr bool IsBlankByte(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The same classes as one table lookup each: they are asked at every line of every message.
enum : std::uint8_t { kWord = 1, kBlank = 2 };
constexpr std::array<std::uint8_t, 256> kClasses = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<std::uint8_t>((IsWordByte(static_cast<unsigned char>(c)) ? kWord : 0) |
                                         (IsBlankByte(static_cast<unsigned char>(c)) ? kBlank : 0));
    return t;
}();
inline bool IsWord(char c) { return (kClasses[static_cast<unsigned char>(c)] & kWord) != 0; }
inline bool IsBlank(char c) { return (kClasses[static_cast<unsigned char>(c)] & kBlank) != 0; }

// The first `c` in t[i, n), or n. Sixteen (else eight) bytes at a time: header names and values
// are mostly shorter than a library call's set-up is worth.
inline std::size_t FindByte(const char* t, std::size_t i, std::size_t n, char c) {
#if defined(__SSE2__)
    const __m128i pattern = _mm_set1_epi8(c);
    for (; i + 16 <= n; i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, pattern)));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
        const std::uint64_t pattern = kOnes * static_cast<unsigned char>(c);
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, t + i, 8);
            word ^= pattern;  // the bytes equal to c are now zero
            // Exact up to the first zero byte (a borrow only marks bytes after it).
            std::uint64_t zero = (word - kOnes) & ~word & kHighs;
            if (zero != 0) return i + static_cast<std::size_t>(std::countr_zero(zero)) / 8;
        }
    }
    for (; i < n; ++i)
        if (t[i] == c) return i;
    return n;
}

}  // namespace

// Names are looked up by the dozen per message and are short: once their hashes matched, a word
// compare replaces a library memcmp.
inline bool AmiStruct::SameName(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        return Load64(a) == Load64(b) && Load64(a + n - 8) == Load64(b + n - 8);
    }
    if (n >= 4) return Load32(a) == Load32(b) && Load32(a + n - 4) == Load32(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

namespace {

constexpr int kSlotBits = 6;  // log2 of the slot count
constexpr std::size_t SlotOf(std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - kSlotBits)); }
constexpr std::uint32_t KeyOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

}  // namespace

const AmiStruct::Header* AmiStruct::Find(std::string_view name, std::uint64_t hash) const {
    static_assert(kSlots == std::size_t{1} << kSlotBits);
    const std::uint32_t key = KeyOf(hash);
    for (std::size_t s = SlotOf(hash); slots_[s] != 0; s = (s + 1) & (kSlots - 1)) {
        const Header& h = inline_[slots_[s] - 1];
        if (h.key == key && h.name_len == name.size() && SameName(At(h.name), name.data(), name.size())) return &h;
    }
    for (std::size_t i = kInline; i < count_; ++i) {
        const Header& h = more_[i - kInline];
        if (h.key == key && h.name_len == name.size() && SameName(At(h.name), name.data(), name.size())) return &h;
    }
    return nullptr;
}

// One probe both finds an earlier header of the name and the free slot for a new one: every
// header of every message comes through here, so it is inlined into the parser's loop. `name_text`
// is where the name lies (At(name)).
[[gnu::always_inline]] inline void AmiStruct::Add(const char* name_text, std::size_t name, std::size_t name_len,
                                                  std::size_t value, std::size_t value_len) {
    const std::uint64_t hash = NameHash(name_text, name_len);
    const std::uint32_t key = KeyOf(hash);
    Header* found = nullptr;
    std::size_t s = SlotOf(hash);
    for (; slots_[s] != 0; s = (s + 1) & (kSlots - 1)) {
        Header& h = inline_[slots_[s] - 1];
        if (h.key == key && h.name_len == name_len && SameName(At(h.name), name_text, name_len)) {
            found = &h;
            break;
        }
    }
    if (count_ > kInline) {
        for (std::size_t i = kInline; found == nullptr && i < count_; ++i) {
            Header& h = more_[i - kInline];
            if (h.key == key && h.name_len == name_len && SameName(At(h.name), name_text, name_len)) found = &h;
        }
    }
    if (found != nullptr) {
        found->value = static_cast<std::uint32_t>(value);
        found->value_len = static_cast<std::uint32_t>(value_len);
        return;
    }
    Header h{static_cast<std::uint32_t>(name), static_cast<std::uint32_t>(name_len),
             static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value_len), key};
    if (count_ < kInline) {
        inline_[count_] = h;
        slots_[s] = static_cast<std::uint8_t>(count_ + 1);
    } else {
        more_.push_back(h);
    }
    ++count_;
}

void AmiStruct::Set(std::string_view name, std::string_view value) {
    const Header* h = Find(name);
    std::size_t at_name = h != nullptr ? h->name : End();
    if (h == nullptr) own_.append(name);
    std::size_t at_value = End();
    own_.append(value);
    Add(At(static_cast<std::uint32_t>(at_name)), at_name, name.size(), at_value, value.size());
    if (h == nullptr && (name == "Channel" || name == "Channel1" || name == "Source")) LocateChannel();
}

// The header lines of the wire text, by the rules of HeaderPattern() read one byte at a time:
// a header starts at a line start with a word character; its name runs to the first colon, over
// line ends if need be; one blank follows the colon; the value runs to the end of its line, less
// one final blank; or, when an empty line or the end of the text follows, the value is the whole
// rest of the line and that line's line feed is the final blank. The search goes on after the
// value's line; where a start fails, it goes on at the next line start.
void AmiStruct::Parse(std::string_view text) {
    own_.assign(text);
    base_ = nullptr;
    base_len_ = 0;
    Read(own_.data(), own_.size());
}

void AmiStruct::ParseInPlace(std::string_view text) {
    own_.clear();
    base_ = text.data();
    base_len_ = text.size();
    Read(base_, base_len_);
}

void AmiStruct::Read(const char* t, std::size_t n) {
    ReadHeaders(t, n);
    LocateChannel();
}

void AmiStruct::ReadHeaders(const char* t, std::size_t n) {
    count_ = 0;
    std::memset(slots_, 0, sizeof slots_);
    more_.clear();
    std::size_t colon = 0;  // the first colon after the line start `colon_from`
    std::size_t colon_from = n;
    std::size_t s = 0;
    while (s < n) {
        if (IsWord(t[s])) {
            // A name that failed may have run over later line starts to this same colon.
            if (colon_from > s || colon < s) {
                colon = FindByte(t, s + 1, n, ':');
                colon_from = s;
                if (colon == n) return;  // no later start can reach a colon either
            }
            std::size_t c = colon;
            if (c + 1 < n && IsBlank(t[c + 1])) {
                std::size_t p = c + 2;
                std::size_t e = FindByte(t, p, n, '\n');
                if (e < n && (e + 1 == n || t[e + 1] == '\n')) {
                    Add(t + s, s, c - s, p, e - p);
                    s = e + 1;
                    continue;
                }
                if (e > p && IsBlank(t[e - 1])) {
                    Add(t + s, s, c - s, p, e - 1 - p);
                    s = e + 1;
                    continue;
                }
            }
        }
        s = FindByte(t, s, n, '\n') + 1;
    }
}

std::string AmiStruct::Get(std::string_view name) const {
    return std::string(View(name));
}

void AmiStruct::LocateChannel() {
    channel_ = -1;
    for (std::string_view key : {"Channel", "Channel1", "Source"}) {
        if (const Header* h = Find(key)) {
            const std::less<const Header*> before;
            const bool kept_inline = !before(h, inline_) && before(h, inline_ + kInline);
            channel_ = static_cast<std::int32_t>(kept_inline ? h - inline_ : kInline + (h - more_.data()));
            return;
        }
    }
}

std::string_view AmiStruct::StateView() const {
    if (const auto* h = Find("ChannelStateDesc")) return Value(*h);
    return View("State");
}

std::string_view AmiStruct::ClidNumView() const {
    if (const auto* h = Find("CallerIDNum")) return Value(*h);
    return View("CallerID");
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

namespace {

Error Unreadable() {
    return Error::New("ActiveCalls: (createAmiStruct) can't read asterisk ami massage update");
}

}  // namespace

Result<AmiStruct> createAmiStruct(std::string_view text) {
    Result<AmiStruct> r;
    r.value.Parse(text);
    if (r.value.size() == 0) {
        r.value = AmiStruct();
        r.err = Unreadable();
    }
    return r;
}

Error readAmiStructInPlace(std::string_view text, AmiStruct& m) {
    m.ParseInPlace(text);
    if (m.size() > 0) return {};
    m = AmiStruct();
    return Unreadable();
}

}  // namespace quodex::ami
