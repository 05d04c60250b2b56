#pragma once
// The segment list: every live leg in creation order. The operations fold a Local channel pair
// and the real channel it leads to into one segment; they read the channel records' "Channel",
// "state", "clidnum", "clidname" and "ReqID" (absent or non-text reads as ""). Only touched
// under the model lock.
//
// Operations that need more of the model take it as trailing arguments: the channel list
// (`CurrentChannels`), the call list, the quick-dial registry (its own lock is taken inside),
// the users file (whether a number is an extension), and hooks for what other modules do.
//
// Lookups go through indexes of the names of each segment's channel records, and a segment
// carries its own place in the list (KivoSegment::place) for the lookups by identity; a record
// renamed after it was indexed makes the list rebuild them (Channel::NameEpoch). Whoever
// replaces a segment's Channel, local1 or local2 outside this list calls Reindex.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "activecalls/model/channel.hpp"
#include "activecalls/model/found.hpp"
#include "activecalls/model/flat_multi_index.hpp"
#include "activecalls/model/rank_index.hpp"
#include "activecalls/model/segment.hpp"

namespace quodex::ami {
class AmiStruct;
}
namespace quodex::configs {
class UsersConfig;
}

namespace quodex::model {

class Channels;
class KivoCalls;
struct KivoCall;
class KivoQuickDials;

// Sends the incoming-call push notification for a call whose called party starts ringing.
using IncomingCallNotifier = std::function<void(const std::string& called_ext, const std::string& calling_ext,
                                                const std::string& call_id)>;

// The called party of `call` rings: the call's one push notification goes out, unless it already
// did. Whatever reports the ringing first (the channel's state or the dial that attaches the
// channel to the call) calls this.
void NotifyCalledPartyRinging(KivoCall& call, const IncomingCallNotifier& notify);

// Hangs up the channel that carries a segment (the client actions' hang-up primitive).
using SegmentHangup = std::function<Error(const SegmentPtr& seg)>;

class KivoSegments {
    struct Same {
        const SegmentPtr& operator()(const SegmentPtr& p) const { return p; }
    };

  public:
    using const_iterator = LiveIterator<std::vector<SegmentPtr>::const_iterator, Same>;

    // --- Lookups. Positions are valid while the model lock is held. ---

    // The entry that is the same record as seg.
    Found<SegmentPtr> FindSegment(const SegmentPtr& seg) const;
    // The first segment whose Channel is deep-equal to channel (the same record, or one with the
    // same keys and values).
    Found<SegmentPtr> Find(const ChannelPtr& channel) const;
    // Among segments with a local1 and no local2: the first whose Channel is deep-equal to
    // channel, or whose local1 is deep-equal to local1 (each test only when that argument is
    // given). A given local2 first replaces local1 by its ";1" partner in `channels`.
    Found<SegmentPtr> FindLocal1(const ChannelPtr& channel, const ChannelPtr& local1,
                                 const ChannelPtr& local2, const Channels& channels) const;
    // Among segments with a local2: the first whose Channel, local1 or local2 has the same name
    // as the given channel, local1 or local2 (each test only when that argument is given; a
    // missing name reads as "").
    Result<SegmentPtr> FindLocal2(const ChannelPtr& channel, const ChannelPtr& local1,
                                  const ChannelPtr& local2) const;

    // --- Creation. Each appends the new segment and returns it. ---

    // A real channel whose caller is an extension; Type and ReqID from its device markers.
    Result<SegmentPtr> CreateChannelSegment(const ChannelPtr& channel, const configs::UsersConfig& users);
    // Either party of a plain channel-to-channel dial. When channel already has a segment, that
    // one is re-filled and returned together with the error "(CreateNewSegment)Old Segment".
    Result<SegmentPtr> CreateNewSegment(const ChannelPtr& channel, const configs::UsersConfig& users);
    // A Local ";1" half that dials a real channel.
    Result<SegmentPtr> CreateNewSegmentLocal1(const ChannelPtr& local1, const ChannelPtr& channel,
                                              const configs::UsersConfig& users);
    // The ";2" half of a Local pair dials a real channel; Type and ReqID come from the device
    // marker (or follow-me request id) of the ";1" partner found in `channels`.
    Result<SegmentPtr> CreateNewSegmentLocal2(const ChannelPtr& local2, const ChannelPtr& channel,
                                              const Channels& channels, const configs::UsersConfig& users);
    // The "QuickDial" placeholder for the number of the pending quick dial of seg's ReqID and
    // Extension.
    Result<SegmentPtr> CreateNewSegmentQuickDial(const SegmentPtr& seg, const KivoQuickDials& quick_dials);
    // An "Application" leg for a dialplan extension, "Up" and answered from now.
    SegmentPtr CreateExtenSegment(std::string_view exten);

    // --- Updates of existing segments. ---

    // The segment waiting on local1 takes the real channel it now dials.
    Result<SegmentPtr> UpdateSegmentLocal1(const ChannelPtr& local1, const ChannelPtr& channel,
                                           const configs::UsersConfig& users);
    // The called party of seg's call takes channel.
    Error UpdateCalledPartyChannel(const SegmentPtr& seg, const ChannelPtr& channel, const KivoCalls& calls,
                                   const configs::UsersConfig& users);

    // --- Event handling (the dispatcher calls these under the model lock). ---

    // Newstate or MusicOnHold, after the channel record was updated: the segment takes the
    // channel's state, the call records its answer, and the called party's first "Ringing"
    // calls `notify` once per call (an empty notifier sends nothing).
    Error UpdateSegmentState(const ami::AmiStruct& m, const Channels& channels, KivoCalls& calls,
                             const IncomingCallNotifier& notify);
    // The segment of the message's channel enters a MeetMe room.
    Error processMeetmeJoin(const ami::AmiStruct& m, const Channels& channels);
    // The segment leaves its room; when fewer than two calls remain in the room, the room's
    // administrator is hung up through `hangup` (whose error is not reported).
    Error processMeetmeLeave(const ami::AmiStruct& m, const Channels& channels, const KivoCalls& calls,
                             const SegmentHangup& hangup);

    // --- Removal. ---

    Error DeleteSegment(const SegmentPtr& seg);
    Error Delete(int position);

    // seg's Channel, local1 or local2 was replaced by someone else than this list.
    void Reindex(const SegmentPtr& seg);

    std::size_t size() const { return rank_.live(); }
    bool empty() const { return rank_.live() == 0; }
    const SegmentPtr& operator[](std::size_t i) const { return slots_[rank_.Select(i)]; }
    const_iterator begin() const { return {slots_.begin(), slots_.end()}; }
    const_iterator end() const { return {slots_.end(), slots_.end()}; }

  private:
    // Name hash -> slot. Entries may be stale (the slot emptied, or its segment moved on to
    // another record): every lookup confirms a candidate on the segment itself, so the index
    // needs no memory of what it listed a segment under, only every current name listed.
    using NameIndex = FlatMultiIndex<std::uint32_t, std::uint32_t>;
    static constexpr std::uint32_t kNone = ListPlace::kNone;

    // The slot of s in this list; kNone when s is not in it.
    std::uint32_t SlotOf(const KivoSegment* s) const;
    // Find without a snapshot or an error text: the slot of the first segment whose Channel is
    // deep-equal to channel; kNone when none.
    std::uint32_t FirstWithChannel(const ChannelPtr& channel) const;
    SegmentPtr PtrOf(std::uint32_t slot) const;  // nullptr for kNone
    // FindLocal1 without the local2 step.
    Found<SegmentPtr> ScanLocal1(const ChannelPtr& channel, const ChannelPtr& local1) const;
    SegmentPtr Append(KivoSegment seg);
    // Lists the segment at slot under the names of its records (once each) and in the sets of
    // nameless records.
    void Index(std::uint32_t slot) const;
    // Takes the segment at slot out of the sets, and out of the indexes under its names now.
    void Unindex(std::uint32_t slot) const;
    // All indexes anew from the live slots, which drops every stale entry.
    void Rebuild() const;
    // Rebuilds the indexes when a record was renamed since they were built.
    void CheckNames() const;
    template <class Pred>
    std::uint32_t FirstOf(const NameIndex& index, std::string_view name, const Pred& pred, std::uint32_t best) const;
    Found<SegmentPtr> At(std::uint32_t slot) const;
    void Remove(std::uint32_t slot);

    std::vector<SegmentPtr> slots_;  // empty where a segment was removed
    RankIndex rank_;
    mutable NameIndex by_channel_;  // name of Channel -> segments
    mutable NameIndex by_local1_;
    mutable NameIndex by_local2_;
    // Segments with a local2 whose Channel / local1 is absent: an absent record's name is "".
    // Exact (no stale entries); rarely more than empty.
    mutable std::unordered_set<std::uint32_t> local2_no_channel_;
    mutable std::unordered_set<std::uint32_t> local2_no_local1_;
    // Reindex calls since the last rebuild: each may leave up to three stale entries, so the
    // indexes are rebuilt once these outnumber the live segments.
    std::size_t reindexed_ = 0;
    mutable std::uint64_t name_epoch_ = 0;
};

}  // namespace quodex::model
