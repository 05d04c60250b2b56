#pragma once
// A value (a text, an integer or a time) in 24 bytes. Texts of up to 19 bytes, which is nearly
// every text a leg holds (extensions, types, states), live inside it; a longer text lives in one
// heap block of its own. Four spare bytes are the holder's: a leg's text keeps its change count
// there.
//
// The type is trivially copyable on purpose, so that a holder can move values with memcpy. A copy
// made that way shares the heap block: the holder owns exactly one of the copies, makes real
// copies with Clone() and releases with Free().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quodex::model {

class PackedValue {
  public:
    enum class Kind : std::uint8_t { kText, kInt, kTime };
    using TimePoint = std::chrono::system_clock::time_point;
    static constexpr std::size_t kInlineText = 19;

    std::uint32_t extra = 0;  // the holder's

    // The empty text, with no heap block.
    PackedValue() noexcept = default;

    static PackedValue Text(std::string_view text) {
        PackedValue v;
        v.PutText(text);
        return v;
    }
    static PackedValue Int(long long n) noexcept {
        PackedValue v;
        v.PutWord(Kind::kInt, n);
        return v;
    }
    static PackedValue Time(TimePoint t) noexcept {
        PackedValue v;
        v.PutWord(Kind::kTime, t.time_since_epoch().count());
        return v;
    }

    // A copy with a heap block of its own (when the text needs one); extra is copied too.
    PackedValue Clone() const {
        if (tag_ != kHeap) return *this;
        PackedValue v = Text(text());
        v.extra = extra;
        return v;
    }
    // Releases the heap block; the value becomes the empty text (extra stays).
    void Free() noexcept {
        if (tag_ == kHeap) ::operator delete(HeapPtr());
        tag_ = 0;
    }

    Kind kind() const noexcept {
        return tag_ == kInt ? Kind::kInt : tag_ == kTime ? Kind::kTime : Kind::kText;
    }
    bool is_text() const noexcept { return tag_ <= kInlineText || tag_ == kHeap; }
    // The text; "" for the other kinds.
    std::string_view text() const noexcept {
        if (tag_ <= kInlineText) return {bytes_, tag_};
        if (tag_ == kHeap) return {HeapPtr(), HeapSize()};
        return {};
    }
    long long integer() const noexcept { return Word(); }  // only for Kind::kInt
    TimePoint time() const noexcept { return TimePoint(TimePoint::duration(Word())); }  // Kind::kTime
    // Raises an integer in place.
    void Increment() noexcept { PutWord(Kind::kInt, Word() + 1); }

    // Replaces the value with `text`, reusing the heap block when it is large enough. `text` may
    // point into this value.
    void AssignText(std::string_view text) {
        if (tag_ == kHeap && text.size() <= HeapCapacity() && text.size() > kInlineText) {
            std::memmove(HeapPtr(), text.data(), text.size());
            PutHeapSize(static_cast<std::uint32_t>(text.size()));
            return;
        }
        PackedValue v = Text(text);
        Free();
        std::memcpy(bytes_, v.bytes_, sizeof bytes_);
        tag_ = v.tag_;
    }
    // Replaces the value (not extra) with `v`, taking over its heap block.
    void TakeValue(PackedValue v) noexcept {
        Free();
        std::memcpy(bytes_, v.bytes_, sizeof bytes_);
        tag_ = v.tag_;
    }

    // The same kind and value (extra is not compared).
    friend bool SameValue(const PackedValue& a, const PackedValue& b) noexcept {
        if (a.is_text() != b.is_text()) return false;
        if (a.is_text()) return a.text() == b.text();
        return a.tag_ == b.tag_ && a.Word() == b.Word();
    }

  private:
    static constexpr std::uint8_t kHeap = 0xFF;
    static constexpr std::uint8_t kInt = 0xFE;
    static constexpr std::uint8_t kTime = 0xFD;

    // Heap form: the block's address in bytes 0-7, the size in 8-11, the capacity in 12-15.
    char* HeapPtr() const noexcept {
        char* p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    std::uint32_t HeapSize() const noexcept {
        std::uint32_t n;
        std::memcpy(&n, bytes_ + 8, 4);
        return n;
    }
    std::uint32_t HeapCapacity() const noexcept {
        std::uint32_t n;
        std::memcpy(&n, bytes_ + 12, 4);
        return n;
    }
    void PutHeapSize(std::uint32_t n) noexcept { std::memcpy(bytes_ + 8, &n, 4); }

    void PutText(std::string_view text) {
        if (text.size() <= kInlineText) {
            if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
            tag_ = static_cast<std::uint8_t>(text.size());
            return;
        }
        const auto size = static_cast<std::uint32_t>(text.size());
        char* p = static_cast<char*>(::operator new(size));
        std::memcpy(p, text.data(), size);
        std::memcpy(bytes_, &p, sizeof p);
        PutHeapSize(size);
        std::memcpy(bytes_ + 12, &size, 4);
        tag_ = kHeap;
    }

    long long Word() const noexcept {
        long long n;
        std::memcpy(&n, bytes_, sizeof n);
        return n;
    }
    void PutWord(Kind kind, long long n) noexcept {
        std::memcpy(bytes_, &n, sizeof n);
        tag_ = kind == Kind::kInt ? kInt : kTime;
    }

    char bytes_[kInlineText] = {};
    // 0-19: an inline text of that length; kHeap, kInt or kTime otherwise.
    std::uint8_t tag_ = 0;
};

static_assert(sizeof(PackedValue) == 24);

}  // namespace quodex::model
