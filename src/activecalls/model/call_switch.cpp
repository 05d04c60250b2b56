/*
 * Keeps a list of pending call switches, each known by request ID, via and extension and stamped
 * with the time it was added. New drops expired entries, refuses duplicates and enforces a limit
 * per extension before it appends. Lookups share the lock, changes take it alone, and the methods
 * ending in Locked expect the caller to hold it.
 */
#include "activecalls/model/call_switch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace quodex::model {

Found<KivoCallSwitch> KivoCallSwitchs::FindLocked(std::string_view reqID, std::string_view via,
                                                  std::string_view extension) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const KivoCallSwitch& e = entries_[i].entry;
        // Returns a copy of the entry, so it stays valid after the lock is released; the position
        // does not, as a later erase can shift it.
        if (e.ReqID == reqID && e.Via == via && e.Extension == extension) return {e, static_cast<int>(i), {}};
    }
    return {{},
            -1,
            Error::New(fmt::format("(Find) could not find any {} CallSwitch with ReqID = {}", via, reqID))};
}

Found<KivoCallSwitch> KivoCallSwitchs::Find(std::string_view reqID, std::string_view via,
                                            std::string_view extension) const {
    std::shared_lock lock(mu_);
    return FindLocked(reqID, via, extension);
}

Found<KivoCallSwitch> KivoCallSwitchs::FindVia(std::string_view via, std::string_view extension) const {
    std::shared_lock lock(mu_);
    // Entries are appended, so walking from the back finds the one added last when several
    // requests share via and extension.
    for (std::size_t i = entries_.size(); i-- > 0;) {
        const KivoCallSwitch& e = entries_[i].entry;
        if (e.Via == via && e.Extension == extension) return {e, static_cast<int>(i), {}};
    }
    return {{},
            -1,
            Error::New(fmt::format("(FindVia) could not find any {} CallSwitch with Extension = {}", via,
                                   extension))};
}

void KivoCallSwitchs::SweepLocked() {
    const auto now = limits_.now();
    // The clock is read once for the whole pass; an entry exactly max_age old goes too. Lookups do
    // not sweep, so an expired entry can be found until the next New or CheckRoom.
    std::erase_if(entries_, [&](const Stored& s) { return now - s.added >= limits_.max_age; });
}

Error KivoCallSwitchs::RoomLocked(std::string_view extension) {
    SweepLocked();
    const auto pending =
        std::ranges::count_if(entries_, [&](const Stored& s) { return s.entry.Extension == extension; });
    // With a limit of 3, an extension with 2 pending entries gets a third, and the next request is
    // refused.
    if (static_cast<std::size_t>(pending) >= limits_.per_extension)
        return Error::New(
            fmt::format("(CheckRoom) extension {} has {} pending CallSwitchs already", extension, pending));
    return {};
}

Error KivoCallSwitchs::CheckRoom(std::string_view extension) {
    // Exclusive although it looks like a query, because the sweep erases entries. It reserves
    // nothing: New checks the room again.
    std::unique_lock lock(mu_);
    return RoomLocked(extension);
}

Error KivoCallSwitchs::New(std::string_view reqID, std::string_view via, std::string_view extension) {
    std::unique_lock lock(mu_);
    // Comes before the duplicate check, so an expired entry with the same three keys does not
    // block a new one.
    SweepLocked();
    if (FindLocked(reqID, via, extension).ok())
        return Error::New(
            fmt::format("(New) {} CallSwitchs is old, ReqID = {}, Extension = {}", via, reqID, extension));
    if (Error err = RoomLocked(extension)) return err;
    entries_.push_back({{std::string(reqID), std::string(extension), std::string(via)}, limits_.now()});
    return {};
}

Error KivoCallSwitchs::Delete(int position) {
    std::unique_lock lock(mu_);
    if (Error err = CheckDeleteIndex(position, entries_.size(), "CallSwitchs")) return err;
    entries_.erase(entries_.begin() + position);
    return {};
}

std::size_t KivoCallSwitchs::DeleteReqID(std::string_view reqID) {
    std::unique_lock lock(mu_);
    // Removes the request's entries for every via and extension; 0 means there were none and is no
    // error.
    return std::erase_if(entries_, [&](const Stored& s) { return s.entry.ReqID == reqID; });
}

std::vector<KivoCallSwitch> KivoCallSwitchs::Entries() const {
    std::shared_lock lock(mu_);
    std::vector<KivoCallSwitch> out;
    out.reserve(entries_.size());
    for (const Stored& s : entries_) out.push_back(s.entry);
    return out;
}

}  // namespace quodex::model
