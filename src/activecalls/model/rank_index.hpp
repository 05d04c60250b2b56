#pragma once
// Positions in a list whose entries stay in slots: removing an entry leaves a hole instead of
// moving every later entry, and a Fenwick tree over the live slots turns a slot into its position
// (the number of live entries before it) and back, both in O(log n). The owner compacts the slots
// when holes outnumber the entries, which keeps the cost per removal amortised O(log n).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace quodex::model {

class RankIndex {
  public:
    // A new live slot after all others.
    std::uint32_t Add() {
        const auto slot = static_cast<std::uint32_t>(alive_.size());
        alive_.push_back(1);
        ++live_;
        if (alive_.size() > capacity_) {
            Rebuild(capacity_ == 0 ? 16 : capacity_ * 2);
        } else {
            Update(slot, +1);
        }
        return slot;
    }

    void Remove(std::uint32_t slot) {
        if (slot >= alive_.size() || alive_[slot] == 0) return;
        alive_[slot] = 0;
        --live_;
        Update(slot, -1);
    }

    bool Alive(std::uint32_t slot) const { return slot < alive_.size() && alive_[slot] != 0; }

    // Live slots before `slot`.
    std::size_t Rank(std::uint32_t slot) const {
        std::size_t sum = 0;
        for (std::size_t i = slot; i > 0; i -= i & (~i + 1)) sum += static_cast<std::size_t>(tree_[i]);
        return sum;
    }

    // The slot of the live entry at `rank` (0-based); rank < live().
    std::uint32_t Select(std::size_t rank) const {
        std::size_t pos = 0;
        std::size_t remaining = rank + 1;
        for (std::size_t step = capacity_; step > 0; step >>= 1) {
            std::size_t next = pos + step;
            if (next <= capacity_ && static_cast<std::size_t>(tree_[next]) < remaining) {
                pos = next;
                remaining -= static_cast<std::size_t>(tree_[next]);
            }
        }
        return static_cast<std::uint32_t>(pos);  // tree positions are 1-based, slots 0-based
    }

    std::size_t live() const { return live_; }
    std::size_t slots() const { return alive_.size(); }
    std::size_t holes() const { return alive_.size() - live_; }
    // Compaction pays off once the holes outnumber the entries.
    bool WantsCompaction() const { return holes() > 32 && holes() > live_; }

    // After the owner moved its live entries to slots 0..n-1 in order.
    void Reset(std::size_t n) {
        alive_.assign(n, 1);
        live_ = n;
        std::size_t cap = 16;
        while (cap < n) cap *= 2;
        Rebuild(cap);
    }

  private:
    void Update(std::size_t slot, int delta) {
        for (std::size_t i = slot + 1; i <= capacity_; i += i & (~i + 1)) tree_[i] += delta;
    }

    void Rebuild(std::size_t capacity) {
        capacity_ = capacity;
        tree_.assign(capacity_ + 1, 0);
        for (std::size_t i = 1; i <= capacity_; ++i) {
            if (i - 1 < alive_.size()) tree_[i] += alive_[i - 1];
            std::size_t parent = i + (i & (~i + 1));
            if (parent <= capacity_) tree_[parent] += tree_[i];
        }
    }

    std::vector<std::uint8_t> alive_;
    std::vector<std::int32_t> tree_;  // 1-based Fenwick tree over alive_, capacity_ a power of two
    std::size_t capacity_ = 0;
    std::size_t live_ = 0;
};

// Walks the live entries of a slot vector (holes are empty pointers) in order; `Project` turns
// the stored pointer into what callers see.
template <class It, class Project>
class LiveIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using reference = decltype(Project{}(*std::declval<It>()));
    using value_type = std::remove_cvref_t<reference>;
    using pointer = const value_type*;

    LiveIterator() = default;
    LiveIterator(It at, It end) : at_(at), end_(end) { Skip(); }

    reference operator*() const { return Project{}(*at_); }
    pointer operator->() const { return &**this; }
    LiveIterator& operator++() {
        ++at_;
        Skip();
        return *this;
    }
    LiveIterator operator++(int) {
        LiveIterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const LiveIterator& a, const LiveIterator& b) { return a.at_ == b.at_; }

  private:
    void Skip() {
        while (at_ != end_ && !*at_) ++at_;
    }
    It at_{};
    It end_{};
};

}  // namespace quodex::model
