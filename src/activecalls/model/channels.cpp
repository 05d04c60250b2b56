#include "activecalls/model/channels.hpp"

#include <algorithm>
#include <cstring>

namespace quodex::model {
namespace {

// Only ASCII letters fold, as the exchange's own comparison of channel names does. Names are
// hashed and compared eight bytes at a time: every lookup of an event's channel does both.
std::uint64_t FoldWord(std::uint64_t x) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const std::uint64_t low7 = x & ~kHigh;
    // A byte's high bit says: its low seven bits are at least 'A' / more than 'Z'.
    const std::uint64_t from_a = low7 + (0x80 - 'A') * kOnes;
    const std::uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;
    const std::uint64_t upper = from_a & ~past_z & ~x & kHigh;
    return x | (upper >> 2);  // 0x80 >> 2 is the case bit 0x20
}

// The bytes of s from `at` on, at most eight, in a word (little-endian); missing bytes are zero.
std::uint64_t WordAt(std::string_view s, std::size_t at) {
    std::uint64_t w = 0;
    const std::size_t left = s.size() - at;
    if (left >= 8) {
        std::memcpy(&w, s.data() + at, 8);
    } else if (s.size() >= 8) {
        // The last eight bytes, shifted past those already taken.
        std::memcpy(&w, s.data() + s.size() - 8, 8);
        w >>= 8 * (8 - left);
    } else {
        for (std::size_t i = 0; i < left; ++i) w |= std::uint64_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    }
    return w;
}

// Thirty-two bits are plenty: a lookup confirms every candidate by its text anyway, and the
// entries of the indexes stay eight bytes.
std::uint32_t FoldedHash(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull ^ s.size();
    for (std::size_t at = 0; at < s.size(); at += 8) {
        h = (h ^ FoldWord(WordAt(s, at))) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t at = 0; at < a.size(); at += 8) {
        if (FoldWord(WordAt(a, at)) != FoldWord(WordAt(b, at))) return false;
    }
    return true;
}

std::string_view WithoutZombie(std::string_view name) {
    return name.substr(0, name.find('<'));
}

}  // namespace

Channels::~Channels() {
    for (const ChannelPtr& ch : slots_) {
        if (ch) ch->Detach(this, static_cast<std::uint32_t>(&ch - slots_.data()));
    }
}

void Channels::Append(ChannelPtr ch) {
    Forget();
    const std::uint32_t slot = rank_.Add();
    ch->Attach(this, slot);
    Insert(by_name_, ch->Name(), slot);
    Insert(by_uid_, ch->Get(Key::Uniqueid), slot);
    slots_.push_back(std::move(ch));
}

void Channels::Insert(TextIndex& index, std::string_view text, std::uint32_t slot) {
    // Records with no text under the key are found by the empty name without an index.
    if (!text.empty()) index.Add(FoldedHash(text), slot);
}

void Channels::Erase(TextIndex& index, std::string_view text, std::uint32_t slot) {
    if (!text.empty()) index.Erase(FoldedHash(text), slot);
}

void Channels::KeyChanged(Channel& ch, std::uint32_t slot, std::string_view key, std::string_view old_text) {
    Forget();
    if (slot >= slots_.size() || slots_[slot].get() != &ch) return;
    TextIndex& index = IndexOf(key);
    Erase(index, old_text, slot);
    Insert(index, ch.Get(key), slot);
}

std::string_view Channels::TextOf(const Channel& ch, const TextIndex& index) const {
    return &index == &by_name_ ? ch.Name() : ch.Get(Key::Uniqueid);
}

std::uint32_t Channels::First(const TextIndex& index, std::string_view text, std::uint32_t hash) const {
    std::uint32_t first = UINT32_MAX;
    if (index.empty()) return first;
    index.ForEach(hash, [&](std::uint32_t slot) {
        if (slot < first && EqualFold(TextOf(*slots_[slot], index), text)) first = slot;
    });
    return first;
}

Found<ChannelPtr> Channels::At(std::uint32_t slot) const {
    return {slots_[slot], static_cast<int>(rank_.Rank(slot)), {}};
}

Found<ChannelPtr> Channels::FindChannel(std::string_view name) const {
    const std::string_view key = WithoutZombie(name);
    if (key.empty()) {
        // Every record without a name or without a unique id matches the empty name.
        for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
            const ChannelPtr& ch = slots_[slot];
            if (ch && (ch->Name().empty() || ch->Get(Key::Uniqueid).empty())) return At(slot);
        }
    } else {
        if (last_slot_ != UINT32_MAX && key == last_key_) return At(last_slot_);
        // Nothing stores "Uniqueid" today; the second index keeps records that would match.
        const std::uint32_t hash = FoldedHash(key);
        const std::uint32_t slot =
            std::min(First(by_name_, key, hash), First(by_uid_, key, hash));
        if (slot != UINT32_MAX) {
            last_key_.assign(key);
            last_slot_ = slot;
            return At(slot);
        }
    }
    std::string text = "(FindChannel) could not find any Channel with channelName = ";
    text.append(key);
    return {nullptr, -1, Error::New(std::move(text))};
}

Found<ChannelPtr> Channels::FindChannelValue(const ChannelValue& name) const {
    if (const auto* s = std::get_if<std::string>(&name)) return FindChannel(*s);
    return {nullptr, -1, Error::New("(FindChannel) channelname = " + ValueText(name))};
}

Found<ChannelPtr> Channels::FindLocal1(std::string_view name) const {
    if (!name.starts_with("Local/") || !name.ends_with(";2"))
        return {nullptr, -1, Error::New(std::string("(FindLocal1) Local2Name = ").append(name))};
    std::string local1(WithoutZombie(name));
    // The partner's name ends in ";1" instead, unless a masquerade suffix cut the ending off.
    if (local1.size() == name.size()) local1.back() = '1';
    // "Local/" comes before any "<", so the name is never empty here.
    if (std::uint32_t slot = First(by_name_, local1, FoldedHash(local1)); slot != UINT32_MAX)
        return At(slot);
    return {nullptr, -1, Error::New("(FindLocal1) could not find Local1 channel " + local1 + " ")};
}

Found<ChannelPtr> Channels::FindLocal1Value(const ChannelValue& name) const {
    if (const auto* s = std::get_if<std::string>(&name)) return FindLocal1(*s);
    return {nullptr, -1, Error::New("(FindLocal1) channelname = " + ValueText(name))};
}

Error Channels::Delete(int index) {
    Forget();
    if (Error err = CheckDeleteIndex(index, size(), "Channels")) return err;
    const std::uint32_t slot = rank_.Select(static_cast<std::size_t>(index));
    ChannelPtr ch = std::move(slots_[slot]);
    Erase(by_name_, ch->Name(), slot);
    Erase(by_uid_, ch->Get(Key::Uniqueid), slot);
    ch->Detach(this, slot);
    rank_.Remove(slot);
    if (rank_.WantsCompaction()) Compact();
    return {};
}

void Channels::Compact() {
    Forget();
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
        Insert(by_name_, ch->Name(), slot);
        Insert(by_uid_, ch->Get(Key::Uniqueid), slot);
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
