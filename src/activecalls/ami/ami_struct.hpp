#pragma once
// A received AMI message (header name -> value) and the parser that builds it from the wire text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace re2 {
class RE2;
}

namespace quodex::ami {

class AmiStruct {
    // Where a name and its value lie in the message's text (see At). Offsets rather than views, so
    // that a copy needs no fixing up and the text may grow (Set) without leaving anything dangling.
    // `key` is the name's hash (NameHash), kept so that a lookup compares names only on a match.
    struct Header {
        std::uint32_t name, name_len, value, value_len, key;
    };
    // Enough for a call's events (Asterisk 20's carry twenty to thirty headers, a dial event's
    // the most); the rest of a longer answer (lists, configuration files) goes to the heap.
    static constexpr std::size_t kInline = 32;
    // Open addressing over the first kInline headers: slot = index + 1, 0 = free. At most half
    // full, so a lookup (most are of names a message has, or of one absent name probed once)
    // touches one or two slots. Headers past kInline are scanned by their keys.
    static constexpr std::size_t kSlots = 2 * kInline;

  public:
    using HeaderView = std::pair<std::string_view, std::string_view>;

    AmiStruct() = default;
    // Copies, and moves of a struct that refers to its wire text (ParseInPlace), own their text.
    AmiStruct(const AmiStruct& o) : own_(o.OwnedText()), more_(o.more_) { CopyInline(o); }
    AmiStruct(AmiStruct&& o) : own_(o.base_len_ > 0 ? o.OwnedText() : std::move(o.own_)), more_(std::move(o.more_)) {
        CopyInline(o);
        o.Forget();
    }
    AmiStruct& operator=(const AmiStruct& o) {
        if (this != &o) {
            own_ = o.OwnedText();
            base_ = nullptr;
            base_len_ = 0;
            more_ = o.more_;
            CopyInline(o);
        }
        return *this;
    }
    AmiStruct& operator=(AmiStruct&& o) {
        if (this != &o) {
            own_ = o.base_len_ > 0 ? o.OwnedText() : std::move(o.own_);
            base_ = nullptr;
            base_len_ = 0;
            more_ = std::move(o.more_);
            CopyInline(o);
            o.Forget();
        }
        return *this;
    }

    // Later headers of the same name replace earlier values, as the exchange means them to.
    void Set(std::string_view name, std::string_view value);

    std::string Get(std::string_view name) const;
    // The value without a copy; empty when absent. Valid while the struct lives unchanged.
    std::string_view View(std::string_view name) const {
        const Header* h = Find(name);
        return h != nullptr ? Value(*h) : std::string_view();
    }
    bool IsDefined(std::string_view name) const { return Find(name) != nullptr; }

    // The first of Channel, Channel1 and Source present; empty when none is.
    std::string GetChannelName() const { return std::string(ChannelNameView()); }
    // The same without a copy (channel names are longer than a string keeps in place), for a
    // lookup by the name. Valid while the struct lives unchanged.
    std::string_view ChannelNameView() const {
        const Header* h = ChannelHeader();
        return h != nullptr ? Value(*h) : std::string_view();
    }
    bool HasChannel() const { return !ChannelNameView().empty(); }
    // The state ("ChannelStateDesc", else "State") and the caller's number ("CallerIDNum", else
    // "CallerID"), without a copy; valid while the struct lives unchanged.
    std::string_view StateView() const;
    std::string_view ClidNumView() const;

    // JSON object of the headers, names in ascending byte order.
    std::string String() const;

    std::size_t size() const { return count_; }
    // The i-th header in the order the names first appeared, with its last value.
    HeaderView header(std::size_t i) const {
        const Header& h = at(i);
        return {std::string_view(At(h.name), h.name_len), Value(h)};
    }

    class HeaderRange {
      public:
        class iterator {
          public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = HeaderView;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = HeaderView;
            iterator() = default;
            iterator(const AmiStruct* m, std::size_t i) : m_(m), i_(i) {}
            HeaderView operator*() const { return m_->header(i_); }
            iterator& operator++() {
                ++i_;
                return *this;
            }
            iterator operator++(int) {
                iterator old = *this;
                ++i_;
                return old;
            }
            bool operator==(const iterator& o) const { return i_ == o.i_; }

          private:
            const AmiStruct* m_ = nullptr;
            std::size_t i_ = 0;
        };
        explicit HeaderRange(const AmiStruct& m) : m_(&m) {}
        iterator begin() const { return {m_, 0}; }
        iterator end() const { return {m_, m_->size()}; }
        std::size_t size() const { return m_->size(); }

      private:
        const AmiStruct* m_;
    };
    // The headers as (name, value) views, in the order the names first appeared.
    HeaderRange headers() const { return HeaderRange(*this); }

    // Replaces what the struct holds by a copy of the wire text `text` and the headers read from it.
    void Parse(std::string_view text);
    // The same without the copy: the struct refers to `text`, which must outlive it. Its copies
    // and moves own their text. For the reader, whose message lives until it was dispatched.
    void ParseInPlace(std::string_view text);

  private:
    // A struct whose text went elsewhere holds no headers (none of its places are left).
    void Forget() noexcept {
        own_.clear();
        base_ = nullptr;
        base_len_ = 0;
        more_.clear();
        count_ = 0;
        channel_ = -1;
        std::fill(std::begin(slots_), std::end(slots_), std::uint8_t{0});
    }
    // Only the headers in use: the others were never written.
    void CopyInline(const AmiStruct& o) {
        count_ = o.count_;
        channel_ = o.channel_;
        std::copy(std::begin(o.slots_), std::end(o.slots_), std::begin(slots_));
        for (std::size_t i = 0; i < count_ && i < kInline; ++i) inline_[i] = o.inline_[i];
    }
    const Header& at(std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
    Header& at(std::size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
    static std::uint64_t Load64(const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    static std::uint32_t Load32(const char* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    // A name's length and its first and last eight bytes (all of them up to sixteen). Inline, so
    // that the compiler works out the hash of a constant name (most lookups are of one).
    static std::uint64_t NameHash(const char* p, std::size_t n) {
        std::uint64_t a = 0, b = 0;
        if (n >= 8) {
            a = Load64(p);
            b = Load64(p + n - 8);
        } else if (n >= 4) {
            a = Load32(p);
            b = Load32(p + n - 4);
        } else if (n > 0) {
            a = static_cast<unsigned char>(p[0]) | std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8;
            b = static_cast<unsigned char>(p[n - 1]);
        }
        return ((a * 0xC2B2AE3D27D4EB4Full) ^ b ^ n) * 0x9E3779B97F4A7C15ull;
    }
    static bool SameName(const char* a, const char* b, std::size_t n);
    // nullptr when absent.
    const Header* Find(std::string_view name) const { return Find(name, NameHash(name.data(), name.size())); }
    const Header* Find(std::string_view name, std::uint64_t hash) const;
    void Add(const char* name_text, std::size_t name, std::size_t name_len, std::size_t value, std::size_t value_len);
    // The first of Channel, Channel1 and Source present, or nullptr. Handlers ask for it several
    // times per message, so it is found once per change (LocateChannel).
    const Header* ChannelHeader() const { return channel_ < 0 ? nullptr : &at(static_cast<std::size_t>(channel_)); }
    void LocateChannel();
    void ReadHeaders(const char* t, std::size_t n);
    std::string_view Value(const Header& h) const { return std::string_view(At(h.value), h.value_len); }
    // The text lies in two parts: the wire text the struct refers to (offsets below base_len_),
    // then own_: all of it for a struct that owns its text, else what Set added.
    const char* At(std::uint32_t offset) const {
        return offset < base_len_ ? base_ + offset : own_.data() + (offset - base_len_);
    }
    std::uint32_t End() const { return static_cast<std::uint32_t>(base_len_ + own_.size()); }
    std::string OwnedText() const {
        std::string all;
        all.reserve(base_len_ + own_.size());
        all.append(base_, base_len_).append(own_);
        return all;
    }
    void Read(const char* t, std::size_t n);

    const char* base_ = nullptr;
    std::size_t base_len_ = 0;
    std::string own_;
    std::size_t count_ = 0;
    std::int32_t channel_ = -1;  // index of ChannelHeader(); -1: none
    std::uint8_t slots_[kSlots] = {};
    Header inline_[kInline];
    std::vector<Header> more_;
};

// Compiled once; start-up checks that both compiled before anything reads the AMI. The header
// pattern is what the parser's rules are checked against, not what it runs.
const re2::RE2& HeaderPattern();
const re2::RE2& CallerIdPattern();
Error PrepareAmiPatterns();

Result<AmiStruct> createAmiStruct(std::string_view text);
// The same into `m`, which refers to `text` (see AmiStruct::ParseInPlace).
Error readAmiStructInPlace(std::string_view text, AmiStruct& m);

}  // namespace quodex::ami
