#pragma once
// The ordered list of channel records (`CurrentChannels` is the one live instance, owned by
// CallModel). Records are appended when the exchange reports them and removed by position,
// so the list keeps creation order; two records may carry the same name.
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "activecalls/model/channel.hpp"
#include "activecalls/model/found.hpp"

namespace quodex::model {

class Channels {
  public:
    void Append(ChannelPtr ch) { list_.push_back(std::move(ch)); }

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

    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const ChannelPtr& operator[](std::size_t i) const { return list_[i]; }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }

  private:
    Found<ChannelPtr> FindChannelValue(const ChannelValue& name) const;
    Found<ChannelPtr> FindLocal1Value(const ChannelValue& name) const;

    std::vector<ChannelPtr> list_;
};

}  // namespace quodex::model
