#pragma once
// The call list: calls held by value in creation order. It remembers whether it ever held a
// call, because clients tell "nothing tracked yet" (null) from "no call right now" ([]).
// Only touched under the model lock; snapshots and positions are valid while it is held.
//
// Calls are found through indexes of their parties (by identity) and ids. Whoever gives a stored
// entry another party or id through operator[] calls Reindex for it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activecalls/model/call.hpp"
#include "activecalls/model/found.hpp"
#include "activecalls/model/flat_multi_index.hpp"
#include "activecalls/model/rank_index.hpp"

namespace quodex::model {

class KivoCalls {
    struct Project {
        const KivoCall& operator()(const std::unique_ptr<KivoCall>& c) const { return *c; }
    };

  public:
    using const_iterator = LiveIterator<std::vector<std::unique_ptr<KivoCall>>::const_iterator, Project>;

    KivoCalls();
    KivoCalls(const KivoCalls&) = delete;
    KivoCalls& operator=(const KivoCalls&) = delete;
    ~KivoCalls();

    // The first call whose CallingParty or CalledParty is seg (identity; switch legs are not
    // searched). The value is a snapshot of the call.
    Found<KivoCall> Find(const SegmentPtr& seg) const;
    // The stored entry of which Find gives a snapshot; nullptr when Find fails. For whoever
    // changes the entry or reads a field or two of it: no copy of the call, no error text.
    KivoCall* FindEntry(const SegmentPtr& seg);
    const KivoCall* FindEntry(const SegmentPtr& seg) const;
    // The position Find gives, without the snapshot or the error text; -1 when Find fails.
    int FindIndex(const SegmentPtr& seg) const;
    // The first call whose ID equals id.
    Found<KivoCall> FindID(std::string_view id) const;

    // Appends a call between two segments that are parties of no call yet; its ID is calling's
    // ReqID, or NewRandomString when that is empty. The new call is the last entry.
    Error CreateNewCall(const SegmentPtr& calling, const SegmentPtr& called);

    // Removes the call; its segments stay in the segment list.
    Error Delete(int position);

    // Calls that bring a participant into room: one party's Extension is room and the other
    // party's MeetmeRoom is room.
    int ConferenceCount(std::string_view room) const;
    // The first party (calls in order, calling before called) whose Extension and MeetmeRoom
    // are both room; nullptr when none.
    SegmentPtr ConferenceAdmin(std::string_view room) const;

    // Nanoseconds since the Unix epoch in decimal, then two random capital letters.
    static std::string NewRandomString();

    // JSON array of the calls; null while no call was ever created.
    std::string String() const;
    void AppendJSON(std::string& out, TimePoint now) const;

    std::size_t size() const { return rank_.live(); }
    bool empty() const { return rank_.live() == 0; }
    // Whether a call was ever created (the JSON form is then an array, possibly empty).
    bool allocated() const { return allocated_; }
    // The stored entry, for changes that must outlive the snapshot a lookup returned. The entry
    // stays where it is (the reference stays valid) until the call is deleted.
    KivoCall& operator[](std::size_t i);
    const KivoCall& operator[](std::size_t i) const;
    const_iterator begin() const { return {slots_.begin(), slots_.end()}; }
    const_iterator end() const { return {slots_.end(), slots_.end()}; }

    // The stored entry at position got another CallingParty, CalledParty or ID.
    void Reindex(std::size_t position);

  private:
    // Hash of a party's address or of an ID -> slot. Entries may be stale (the slot emptied, or its
    // call given another party or ID): every lookup confirms a candidate on the call itself, so
    // the indexes need no memory of what they listed a call under, only every current key listed.
    using SlotIndex = FlatMultiIndex<std::uint32_t, std::uint32_t>;
    static constexpr std::uint32_t kNone = UINT32_MAX;

    // The slot of the first call whose CallingParty or CalledParty is seg; kNone when none.
    std::uint32_t FirstSlot(const SegmentPtr& seg) const;
    // Lists the call at slot under its current parties and ID (once each).
    void Index(std::uint32_t slot);
    // Takes the call at slot out of the indexes under its current parties and ID.
    void Unindex(std::uint32_t slot);
    // Both indexes anew from the live slots, which drops every stale entry.
    void Rebuild();
    Found<KivoCall> At(std::uint32_t slot) const;
    void Compact();

    std::vector<std::unique_ptr<KivoCall>> slots_;  // empty where a call was removed
    RankIndex rank_;
    SlotIndex by_party_;
    SlotIndex by_id_;
    // Reindex calls since the last rebuild: each may leave stale entries behind, so the indexes
    // are rebuilt once these outnumber the live calls.
    std::size_t reindexed_ = 0;
    bool allocated_ = false;
};

// seg is the CallingParty of a call in calls.
bool IsCallingParty(const SegmentPtr& seg, const KivoCalls& calls);
// seg is the CalledParty of a call in calls.
bool IsCalledParty(const SegmentPtr& seg, const KivoCalls& calls);
// seg is the CallingParty of a call whose CalledParty is a "QuickDial" placeholder (a quick dial
// still ringing the caller's own device).
bool IsDialing(const SegmentPtr& seg, const KivoCalls& calls);

}  // namespace quodex::model
