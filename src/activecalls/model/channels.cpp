#include "activecalls/model/channels.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quodex::model {
namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Only ASCII letters fold, as the exchange's own comparison of channel names does.
std::string Fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = Lower(c);
    return out;
}

}  // namespace

Channels::~Channels() {
    for (const ChannelPtr& ch : slots_) {
        if (ch) ch->Detach(this, static_cast<std::uint32_t>(&ch - slots_.data()));
    }
}

void Channels::Append(ChannelPtr ch) {
    const std::uint32_t slot = rank_.Add();
    ch->Attach(this, slot);
    Insert(by_name_, Fold(ch->Get("Channel")), slot);
    Insert(by_uid_, Fold(ch->Get("Uniqueid")), slot);
    slots_.push_back(std::move(ch));
}

void Channels::Insert(TextIndex& index, std::string_view text, std::uint32_t slot) {
    // Records with no text under the key are found by the empty name without an index.
    if (text.empty()) return;
    auto it = index.find(text);
    if (it == index.end()) it = index.emplace(std::string(text), std::vector<std::uint32_t>{}).first;
    auto& slots = it->second;
    slots.insert(std::lower_bound(slots.begin(), slots.end(), slot), slot);
}

void Channels::Erase(TextIndex& index, std::string_view text, std::uint32_t slot) {
    if (text.empty()) return;
    auto it = index.find(text);
    if (it == index.end()) return;
    auto& slots = it->second;
    auto at = std::lower_bound(slots.begin(), slots.end(), slot);
    if (at != slots.end() && *at == slot) slots.erase(at);
    if (slots.empty()) index.erase(it);
}

void Channels::KeyChanged(Channel& ch, std::uint32_t slot, std::string_view key, const std::string& old_text) {
    if (slot >= slots_.size() || slots_[slot].get() != &ch) return;
    TextIndex& index = IndexOf(key);
    Erase(index, Fold(old_text), slot);
    Insert(index, Fold(ch.Get(key)), slot);
}

std::uint32_t Channels::First(const TextIndex& index, std::string_view folded) const {
    auto it = index.find(folded);
    return it == index.end() ? UINT32_MAX : it->second.front();
}

Found<ChannelPtr> Channels::At(std::uint32_t slot) const {
    return {slots_[slot], static_cast<int>(rank_.Rank(slot)), {}};
}

Found<ChannelPtr> Channels::FindChannel(std::string_view name) const {
    std::string key = RemoveZombie(name);
    if (key.empty()) {
        // Every record without a name or without a unique id matches the empty name.
        for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
            const ChannelPtr& ch = slots_[slot];
            if (ch && (ch->Get("Channel").empty() || ch->Get("Uniqueid").empty())) return At(slot);
        }
    } else {
        // Nothing stores "Uniqueid" today; the second index keeps records that would match.
        const std::string folded = Fold(key);
        const std::uint32_t slot = std::min(First(by_name_, folded), First(by_uid_, folded));
        if (slot != UINT32_MAX) return At(slot);
    }
    return {nullptr, -1,
            Error::New(fmt::format("(FindChannel) could not find any Channel with channelName = {}", key))};
}

Found<ChannelPtr> Channels::FindChannelValue(const ChannelValue& name) const {
    if (const auto* s = std::get_if<std::string>(&name)) return FindChannel(*s);
    return {nullptr, -1, Error::New(fmt::format("(FindChannel) channelname = {}", ValueText(name)))};
}

Found<ChannelPtr> Channels::FindLocal1(std::string_view name) const {
    if (!name.starts_with("Local/") || !name.ends_with(";2"))
        return {nullptr, -1, Error::New(fmt::format("(FindLocal1) Local2Name = {}", name))};
    std::string local1(name);
    local1.back() = '1';
    local1 = RemoveZombie(local1);
    // "Local/" comes before any "<", so the name is never empty here.
    if (std::uint32_t slot = First(by_name_, Fold(local1)); slot != UINT32_MAX) return At(slot);
    return {nullptr, -1, Error::New(fmt::format("(FindLocal1) could not find Local1 channel {} ", local1))};
}

Found<ChannelPtr> Channels::FindLocal1Value(const ChannelValue& name) const {
    if (const auto* s = std::get_if<std::string>(&name)) return FindLocal1(*s);
    return {nullptr, -1, Error::New(fmt::format("(FindLocal1) channelname = {}", ValueText(name)))};
}

Error Channels::Delete(int index) {
    if (Error err = CheckDeleteIndex(index, size(), "Channels")) return err;
    const std::uint32_t slot = rank_.Select(static_cast<std::size_t>(index));
    ChannelPtr ch = std::move(slots_[slot]);
    Erase(by_name_, Fold(ch->Get("Channel")), slot);
    Erase(by_uid_, Fold(ch->Get("Uniqueid")), slot);
    ch->Detach(this, slot);
    rank_.Remove(slot);
    if (rank_.WantsCompaction()) Compact();
    return {};
}

void Channels::Compact() {
    std::vector<ChannelPtr> live;
    live.reserve(rank_.live());
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
        ChannelPtr& ch = slots_[slot];
        if (!ch) continue;
        ch->MoveSlot(this, slot, static_cast<std::uint32_t>(live.size()));
        live.push_back(std::move(ch));
    }
    slots_ = std::move(live);
    rank_.Reset(slots_.size());
    by_name_.clear();
    by_uid_.clear();
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
        const ChannelPtr& ch = slots_[slot];
        Insert(by_name_, Fold(ch->Get("Channel")), slot);
        Insert(by_uid_, Fold(ch->Get("Uniqueid")), slot);
    }
}

std::string Channels::String() const {
    std::string out = "[";
    bool first = true;
    for (const ChannelPtr& ch : *this) {
        if (!first) out.push_back(',');
        first = false;
        ch->AppendJSON(out);
    }
    out.push_back(']');
    return out;
}

}  // namespace quodex::model
