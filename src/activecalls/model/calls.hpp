#pragma once
// The call list: calls held by value in creation order. It remembers whether it ever held a
// call, because clients tell "nothing tracked yet" (null) from "no call right now" ([]).
// Only touched under the model lock; snapshots and positions are valid while it is held.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "activecalls/model/call.hpp"
#include "activecalls/model/found.hpp"

namespace quodex::model {

class KivoCalls {
  public:
    // The first call whose CallingParty or CalledParty is seg (identity; switch legs are not
    // searched). The value is a snapshot of the call.
    Found<KivoCall> Find(const SegmentPtr& seg) const;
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

    std::size_t size() const { return calls_.size(); }
    bool empty() const { return calls_.empty(); }
    // Whether a call was ever created (the JSON form is then an array, possibly empty).
    bool allocated() const { return allocated_; }
    // The stored entry, for changes that must outlive the snapshot a lookup returned.
    KivoCall& operator[](std::size_t i) { return calls_[i]; }
    const KivoCall& operator[](std::size_t i) const { return calls_[i]; }
    auto begin() const { return calls_.begin(); }
    auto end() const { return calls_.end(); }

  private:
    std::vector<KivoCall> calls_;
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
