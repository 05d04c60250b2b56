#pragma once
// The ordered list of channel records (`CurrentChannels` is the one live instance, owned by
// CallModel). Records are appended when the exchange reports them and removed by position,
// so the list keeps creation order; two records may carry the same name.
//
// Lookups go through indexes of the names and unique ids (letter case folded) that each record
// keeps up to date by telling the list of every change of those keys; removal leaves a hole that
// a later compaction closes, so positions cost O(log n) both ways.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activecalls/model/channel.hpp"
#include "activecalls/model/found.hpp"
#include "activecalls/model/flat_multi_index.hpp"
#include "activecalls/model/rank_index.hpp"

namespace quodex::model {

class Channels : private ChannelIndexer {
    struct Same {
        const ChannelPtr& operator()(const ChannelPtr& p) const { return p; }
    };

  public:
    using const_iterator = LiveIterator<std::vector<ChannelPtr>::const_iterator, Same>;

    Channels() = default;
    Channels(const Channels&) = delete;
    Channels& operator=(const Channels&) = delete;
    ~Channels();

    void Append(ChannelPtr ch);

    // The first record whose "Channel" equals RemoveZombie(name), letter case ignored.
    Found<ChannelPtr> FindChannel(std::string_view name) const;
    // A name taken from a record may hold any value kind; only a text can name a channel.
    template <std::same_as<ChannelValue> V>
    Found<ChannelPtr> FindChannel(const V& name) const {
        return FindChannelValue(name);
    }

    // The ";1" half of the Local pair whose ";2" half is named.
    Found<ChannelPtr> FindLocal1(std::string_view name) const;
    template <std::same_as<ChannelValue> V>
    Found<ChannelPtr> FindLocal1(const V& name) const {
        return FindLocal1Value(name);
    }

    // Removes the entry at index; the record itself stays valid for its other holders.
    Error Delete(int index);

    // JSON array of the records.
    std::string String() const;

    std::size_t size() const { return rank_.live(); }
    bool empty() const { return rank_.live() == 0; }
    const ChannelPtr& operator[](std::size_t i) const { return slots_[rank_.Select(i)]; }
    const_iterator begin() const { return {slots_.begin(), slots_.end()}; }
    const_iterator end() const { return {slots_.end(), slots_.end()}; }

  private:
    // Hash of the folded text -> slot; a lookup confirms each candidate by its text, so a record
    // costs one eight-byte entry and no copy of its name.
    using TextIndex = FlatMultiIndex<std::uint32_t, std::uint32_t>;

    Found<ChannelPtr> FindChannelValue(const ChannelValue& name) const;
    Found<ChannelPtr> FindLocal1Value(const ChannelValue& name) const;

    void KeyChanged(Channel& ch, std::uint32_t slot, std::string_view key, std::string_view old_text) override;
    TextIndex& IndexOf(std::string_view key) { return key == "Channel" ? by_name_ : by_uid_; }
    static void Insert(TextIndex& index, std::string_view text, std::uint32_t slot);
    static void Erase(TextIndex& index, std::string_view text, std::uint32_t slot);
    // What `index` lists ch under: its name or its unique id.
    std::string_view TextOf(const Channel& ch, const TextIndex& index) const;
    // The first slot whose record holds `text` (of folded hash `hash`) under the key of `index`,
    // letter case ignored; UINT32_MAX when none.
    std::uint32_t First(const TextIndex& index, std::string_view text, std::uint32_t hash) const;
    Found<ChannelPtr> At(std::uint32_t slot) const;
    void Compact();

    // Forgets the last lookup: called on every change to what lookups see.
    void Forget() { last_slot_ = UINT32_MAX; }

    std::vector<ChannelPtr> slots_;  // empty where a record was removed
    RankIndex rank_;
    TextIndex by_name_;
    TextIndex by_uid_;
    // The last name found and its slot. Events about one channel come in runs, and every handler
    // of an event looks its channel up again; between two changes of the list (a record added or
    // removed, a name or unique id changed, the slots renumbered) the same name has the same answer.
    mutable std::string last_key_;
    mutable std::uint32_t last_slot_ = UINT32_MAX;
};

}  // namespace quodex::model
