/*
 * Walks a list from the front, counting the entries passed over, and returns the first match
 * together with its position. A default Hit, null and -1, means nothing matched. No state is kept
 * between calls, so a scan sees the records' fields as they are at that moment, including changes
 * no index was told of.
 */
#pragma once
// The lookups of the call model written as the plain scans they are defined as ("the first in
// list order that ..."), over nothing but the lists' iteration. The differential test holds the
// indexed lookups to these.
#include <algorithm>
#include <string>
#include <string_view>

#include "activecalls/model/calls.hpp"
#include "activecalls/model/channels.hpp"
#include "activecalls/model/segments.hpp"

namespace quodex::model::linear {

inline bool EqualFold(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; };
    // The size test comes first because std::equal takes no end for b and would read past a
    // shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// What a lookup found: the record (or nullptr) and its position (-1 when none).
template <class T>
struct Hit {
    T value{};
    int index = -1;
};

inline Hit<ChannelPtr> FindChannel(const Channels& list, std::string_view name) {
    // Only the name asked for goes through RemoveZombie; the stored names and unique ids are
    // compared as they stand.
    std::string key = RemoveZombie(name);
    int i = 0;
    for (const ChannelPtr& ch : list) {
        if (EqualFold(ch->Get("Channel"), key) || EqualFold(ch->Get("Uniqueid"), key)) return {ch, i};
        ++i;
    }
    return {};
}

inline Hit<ChannelPtr> FindLocal1(const Channels& list, std::string_view name) {
    // Prefix and suffix are case-sensitive, unlike the comparison below. A name with anything
    // after ";2" finds nothing.
    if (!name.starts_with("Local/") || !name.ends_with(";2")) return {};
    std::string local1(name);
    local1.back() = '1';
    local1 = RemoveZombie(local1);
    int i = 0;
    for (const ChannelPtr& ch : list) {
        if (EqualFold(ch->Get("Channel"), local1)) return {ch, i};
        ++i;
    }
    return {};
}

inline Hit<SegmentPtr> FindSegment(const KivoSegments& list, const SegmentPtr& seg) {
    int i = 0;
    for (const SegmentPtr& s : list) {
        // Identity, not content: a copy of a listed segment is not found.
        if (seg && s == seg) return {s, i};
        ++i;
    }
    return {};
}

inline Hit<SegmentPtr> FindSegmentOf(const KivoSegments& list, const ChannelPtr& channel) {
    int i = 0;
    for (const SegmentPtr& s : list) {
        // Compares content, so a copy of the channel record finds the segment too. Nulls are ruled
        // out on both sides, so a segment without a channel never matches.
        if (channel && s->Channel && DeepEqual(s->Channel, channel)) return {s, i};
        ++i;
    }
    return {};
}

inline Hit<SegmentPtr> ScanLocal1(const KivoSegments& list, const ChannelPtr& channel, const ChannelPtr& local1) {
    int i = 0;
    for (const SegmentPtr& s : list) {
        // Only segments with a local1 and no local2 qualify. Either record may then match, and the
        // earliest segment wins whichever one it was.
        if (s->local1 && !s->local2 &&
            ((channel && DeepEqual(s->Channel, channel)) || (local1 && DeepEqual(s->local1, local1))))
            return {s, i};
        ++i;
    }
    return {};
}

inline Hit<SegmentPtr> FindLocal2(const KivoSegments& list, const ChannelPtr& channel, const ChannelPtr& local1,
                                  const ChannelPtr& local2) {
    int i = 0;
    for (const SegmentPtr& s : list) {
        // Names decide here rather than whole records, so a record whose other fields differ still
        // matches.
        if (s->local2 && ((channel && ChannelName(s->Channel) == ChannelName(channel)) ||
                          (local1 && ChannelName(s->local1) == ChannelName(local1)) ||
                          (local2 && ChannelName(s->local2) == ChannelName(local2))))
            return {s, i};
        ++i;
    }
    return {};
}

inline Hit<const KivoCall*> FindCall(const KivoCalls& list, const SegmentPtr& seg) {
    int i = 0;
    for (const KivoCall& c : list) {
        // A segment may be a party of several calls; the first in list order counts. The pointer
        // returned is to the list's own entry, so it is good only while the list is unchanged.
        if (seg && (c.CallingParty == seg || c.CalledParty == seg)) return {&c, i};
        ++i;
    }
    return {};
}

inline Hit<const KivoCall*> FindCallID(const KivoCalls& list, std::string_view id) {
    int i = 0;
    for (const KivoCall& c : list) {
        // An empty id finds nothing, even if a call's ID is empty.
        if (!id.empty() && c.ID == id) return {&c, i};
        ++i;
    }
    return {};
}

}  // namespace quodex::model::linear
