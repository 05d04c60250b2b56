#pragma once
// Pending call-switch requests: a client asked to move one party of a running call to another
// of its devices, and the exchange's answer to the originate arrives later as events. The
// registry has its own read/write lock; a holder of the model lock may take it, never the
// other way round. Entries are returned as copies.
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activecalls/model/found.hpp"
#include "activecalls/model/request_limits.hpp"

namespace quodex::model {

struct KivoCallSwitch {
    std::string ReqID;      // ID of the call being switched
    std::string Extension;  // extension of the user who asked
    std::string Via;        // where the party goes: "Mobile", "MobileDial", "WebPhone", "MobileIax", ...

    friend bool operator==(const KivoCallSwitch&, const KivoCallSwitch&) = default;
};

class KivoCallSwitchs {
  public:
    KivoCallSwitchs() = default;
    explicit KivoCallSwitchs(RequestLimits limits) : limits_(std::move(limits)) {}

    // The first entry with exactly these three values.
    Found<KivoCallSwitch> Find(std::string_view reqID, std::string_view via,
                               std::string_view extension) const;
    // The most recently added entry with this Via and Extension.
    Found<KivoCallSwitch> FindVia(std::string_view via, std::string_view extension) const;
    // Drops the entries that reached the age limit, then refuses when `extension` has as many
    // pending entries as the limit allows.
    Error CheckRoom(std::string_view extension);
    // Adds the entry unless an identical one exists or the extension has no room (as CheckRoom);
    // checks and append are one exclusive hold.
    Error New(std::string_view reqID, std::string_view via, std::string_view extension);
    Error Delete(int position);
    // Removes every entry of this request id (its call has ended); returns how many went.
    std::size_t DeleteReqID(std::string_view reqID);

    // A copy of all entries in the order they were added.
    std::vector<KivoCallSwitch> Entries() const;

  private:
    struct Stored {
        KivoCallSwitch entry;
        RequestLimits::Clock::time_point added;
    };

    Found<KivoCallSwitch> FindLocked(std::string_view reqID, std::string_view via,
                                     std::string_view extension) const;
    // Drops the entries that reached the age limit.
    void SweepLocked();
    Error RoomLocked(std::string_view extension);

    const RequestLimits limits_{};
    mutable std::shared_mutex mu_;
    std::vector<Stored> entries_;
};

}  // namespace quodex::model
