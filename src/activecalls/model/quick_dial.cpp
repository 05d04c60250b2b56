/*
 * Keeps the pending quick dials in one vector in the order they were added and searches it
 * linearly. Each public method takes the lock once, shared for lookups and exclusive for changes;
 * the Locked helpers rely on that hold, because one thread cannot take the mutex twice. Expired
 * entries stay until New or CheckRoom sweeps them or a delete takes them, so a lookup can still
 * meet them.
 */
#include "activecalls/model/quick_dial.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace quodex::model {

Found<KivoQuickDial> KivoQuickDials::FindLocked(std::string_view reqID, std::string_view extension) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const KivoQuickDial& e = entries_[i].entry;
        // Age is not checked, so an entry past the limit is still found until it is removed.
        if (e.ReqID == reqID && e.Extension == extension) return {e, static_cast<int>(i), {}};
    }
    return {{}, -1, Error::New(fmt::format("(Find) could not find any QuickDial with ReqID = {}", reqID))};
}

Found<KivoQuickDial> KivoQuickDials::Find(std::string_view reqID, std::string_view extension) const {
    std::shared_lock lock(mu_);
    return FindLocked(reqID, extension);
}

Found<KivoQuickDial> KivoQuickDials::FindDoubleClick(std::string_view dialString,
                                                     std::string_view extension) const {
    std::shared_lock lock(mu_);
    const auto now = limits_.now();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const KivoQuickDial& e = entries_[i].entry;
        // A shared hold must not erase, so expired entries are skipped instead. With the default
        // two minutes, an entry aged exactly 120 seconds is already skipped.
        if (now - entries_[i].added >= limits_.max_age) continue;
        if (e.DialString == dialString && e.Extension == extension) return {e, static_cast<int>(i), {}};
    }
    return {{},
            -1,
            Error::New(fmt::format("(Find) could not find any QuickDial with DialString = {}", dialString))};
}

void KivoQuickDials::SweepLocked() {
    const auto now = limits_.now();
    std::erase_if(entries_, [&](const Stored& s) { return now - s.added >= limits_.max_age; });
}

// Needs the exclusive hold, since the sweep erases. With the default limit of 8, seven pending
// entries leave room for one more and eight are refused.
Error KivoQuickDials::RoomLocked(std::string_view extension) {
    SweepLocked();
    const auto pending =
        std::ranges::count_if(entries_, [&](const Stored& s) { return s.entry.Extension == extension; });
    if (static_cast<std::size_t>(pending) >= limits_.per_extension)
        return Error::New(
            fmt::format("(CheckRoom) extension {} has {} pending QuickDials already", extension, pending));
    return {};
}

// Success reserves nothing: another thread may take the last place before New, which checks again.
Error KivoQuickDials::CheckRoom(std::string_view extension) {
    std::unique_lock lock(mu_);
    return RoomLocked(extension);
}

Error KivoQuickDials::New(std::string_view reqID, std::string_view extension, std::string_view via,
                          std::string_view dialString) {
    std::unique_lock lock(mu_);
    // Sweeping before the duplicate check frees an expired entry's ReqID and Extension for use
    // again.
    SweepLocked();
    if (FindLocked(reqID, extension).ok())
        return Error::New(
            fmt::format("(New) QuickDial is old, ReqID = {}, Extension = {}", reqID, extension));
    if (Error err = RoomLocked(extension)) return err;
    entries_.push_back(
        {{std::string(reqID), std::string(extension), std::string(via), std::string(dialString), nullptr},
         limits_.now()});
    return {};
}

// Removals and sweeps shift later entries down, so a position holds only until the next one.
Error KivoQuickDials::Delete(int position) {
    std::unique_lock lock(mu_);
    if (Error err = CheckDeleteIndex(position, entries_.size(), "QuickDials")) return err;
    entries_.erase(entries_.begin() + position);
    return {};
}

std::size_t KivoQuickDials::DeleteReqID(std::string_view reqID) {
    std::unique_lock lock(mu_);
    return std::erase_if(entries_, [&](const Stored& s) { return s.entry.ReqID == reqID; });
}

std::vector<KivoQuickDial> KivoQuickDials::Entries() const {
    std::shared_lock lock(mu_);
    std::vector<KivoQuickDial> out;
    out.reserve(entries_.size());
    for (const Stored& s : entries_) out.push_back(s.entry);
    return out;
}

}  // namespace quodex::model
