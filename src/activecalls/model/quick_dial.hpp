#pragma once
// Pending quick-dial requests: ring the user's own device first, then dial a number. The
// registry has its own read/write lock; a holder of the model lock may take it, never the other
// way round. Entries are returned as copies.
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activecalls/model/found.hpp"
#include "activecalls/model/request_limits.hpp"
#include "activecalls/model/segment.hpp"

namespace quodex::model {

struct KivoQuickDial {
    std::string ReqID;       // the client's request id (caller-id marker suffix, segment ReqID, call ID)
    std::string Extension;   // extension of the user who asked
    std::string Via;         // the user's device to ring first
    std::string DialString;  // the number to dial once that device answers
    SegmentPtr Seg2;         // kept for the record's shape; nothing sets or reads it

    friend bool operator==(const KivoQuickDial&, const KivoQuickDial&) = default;
};

class KivoQuickDials {
  public:
    KivoQuickDials() = default;
    explicit KivoQuickDials(RequestLimits limits) : limits_(std::move(limits)) {}

    // The first entry with this ReqID and Extension.
    Found<KivoQuickDial> Find(std::string_view reqID, std::string_view extension) const;
    // The first entry with this DialString and Extension: the same user already waits for the
    // same number. Entries that reached the age limit do not count: their answer was lost, and
    // the user must be able to dial the number again before anything sweeps them out.
    Found<KivoQuickDial> FindDoubleClick(std::string_view dialString, std::string_view extension) const;
    // Drops the entries that reached the age limit, then refuses when `extension` has as many
    // pending entries as the limit allows.
    Error CheckRoom(std::string_view extension);
    // Adds the entry unless one with this ReqID and Extension exists or the extension has no room
    // (as CheckRoom); checks and append are one exclusive hold.
    Error New(std::string_view reqID, std::string_view extension, std::string_view via,
              std::string_view dialString);
    Error Delete(int position);
    // Removes every entry of this request id (its call has ended); returns how many went.
    std::size_t DeleteReqID(std::string_view reqID);

    // A copy of all entries in the order they were added.
    std::vector<KivoQuickDial> Entries() const;

  private:
    struct Stored {
        KivoQuickDial entry;
        RequestLimits::Clock::time_point added;
    };

    Found<KivoQuickDial> FindLocked(std::string_view reqID, std::string_view extension) const;
    // Drops the entries that reached the age limit.
    void SweepLocked();
    Error RoomLocked(std::string_view extension);

    const RequestLimits limits_{};
    mutable std::shared_mutex mu_;
    std::vector<Stored> entries_;
};

}  // namespace quodex::model
