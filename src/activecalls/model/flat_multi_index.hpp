#pragma once
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace quodex::model {

// The indexes of the model's lists: a multimap from a key that is a hash or an address to a
// small value (a slot, a record's address), in one flat table with linear probing kept at most
// three quarters full (and of at least 64 entries, so that the few records of a quiet exchange
// see short runs): an entry needs no allocation of its own, where a node-based multimap spent a heap
// block (and a bucket) per entry. An entry is just its key and value (a 32-bit hash and a 32-bit
// slot take eight bytes): a value that no entry can hold marks a free slot, so address values
// are never null and number values never the largest of their type.
template <class Key, class Value>
class FlatMultiIndex {
  public:
    void Add(Key key, Value value) {
        assert(value != kFree);
        if (4 * (size_ + 1) > 3 * slots_.size()) Rehash(slots_.empty() ? 64 : 2 * slots_.size());
        std::size_t i = Home(key);
        while (Used(slots_[i])) i = (i + 1) & Mask();
        slots_[i].key = key;
        slots_[i].value = value;
        ++size_;
    }

    // Add, unless the entry key -> value is there already (a record indexed again unchanged).
    void AddOnce(Key key, Value value) {
        bool there = false;
        ForEach(key, [&](Value v) { there = there || v == value; });
        if (!there) Add(key, value);
    }

    // Removes the one entry key -> value (an index holds each record once under each of its keys).
    void Erase(Key key, Value value) {
        if (slots_.empty()) return;
        std::size_t i = Home(key);
        for (; Used(slots_[i]); i = (i + 1) & Mask()) {
            if (slots_[i].key == key && slots_[i].value == value) break;
        }
        if (!Used(slots_[i])) return;
        // A later entry of the run moves up when its home is not between the freed slot and it,
        // so that every search still reaches them without passing a free slot.
        for (std::size_t j = (i + 1) & Mask(); Used(slots_[j]); j = (j + 1) & Mask()) {
            const std::size_t home = Home(slots_[j].key);
            const bool home_outside = i <= j ? (home <= i || home > j) : (home <= i && home > j);
            if (home_outside) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        Free(slots_[i]);
        --size_;
    }

    // Calls f(value) for every entry under key, in no particular order.
    template <class F>
    void ForEach(Key key, F&& f) const {
        if (slots_.empty()) return;
        for (std::size_t i = Home(key); Used(slots_[i]); i = (i + 1) & Mask()) {
            if (slots_[i].key == key) f(slots_[i].value);
        }
    }

    void clear() {
        for (Slot& s : slots_) Free(s);
        size_ = 0;
    }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

  private:
    static_assert(std::is_pointer_v<Value> || std::is_unsigned_v<Value>);
    static constexpr Value kFree = [] {
        if constexpr (std::is_pointer_v<Value>) {
            return Value{nullptr};
        } else {
            return std::numeric_limits<Value>::max();
        }
    }();
    struct Slot {
        Key key{};
        Value value = kFree;
    };

    static bool Used(const Slot& s) { return s.value != kFree; }
    static void Free(Slot& s) { s.value = kFree; }

    std::size_t Mask() const { return slots_.size() - 1; }
    std::size_t Home(Key key) const {
        std::uint64_t k;
        if constexpr (std::is_pointer_v<Key>) {
            k = reinterpret_cast<std::uintptr_t>(key);
        } else {
            k = static_cast<std::uint64_t>(key);
        }
        // Fibonacci hashing: the product's high bits depend on all of the key's bits.
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> 32) & Mask();
    }
    void Rehash(std::size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(capacity, Slot{});
        size_ = 0;
        for (const Slot& s : old) {
            if (Used(s)) Add(s.key, s.value);
        }
    }

    std::vector<Slot> slots_;  // size a power of two, or empty
    std::size_t size_ = 0;
};

}  // namespace quodex::model
