#pragma once
// Conferences as ConfBridge runs them (Asterisk 12 and later; the only conference application
// from Asterisk 21 on). Each room is a multi-party bridge: ConfbridgeStart when its first member
// comes, ConfbridgeJoin and ConfbridgeLeave per member (the room in "Conference", the room's
// bridge, the member's channel; no user number), ConfbridgeEnd when the last one has gone. A
// member cannot be moved out of the room by the Bridge action: Asterisk answers "Unable to add
// Channel1 to bridge: <name>"; a Redirect or a hang-up takes it out.
#include <map>
#include <string>
#include <string_view>

#include "call_events.hpp"

namespace amisim {

// The application behind Conference/Conference.
enum class ConferenceApp {
    kMeetMe,      // MeetmeJoin/MeetmeLeave with a Usernum
    kConfBridge,  // ConfbridgeStart/Join/Leave/End
};

class ConfBridgeRooms {
  public:
    explicit ConfBridgeRooms(long long epoch) : epoch_(epoch) {}

    // The events of a member joining room, which then has `members` members (1 for the first).
    std::string Join(const events::ChannelSnapshot& c, const std::string& room, std::size_t members);
    // The events of a member leaving room, which then has `members` members (0: the room ends).
    std::string Leave(const events::ChannelSnapshot& c, const std::string& room, std::size_t members);

  private:
    events::EventText& Bridge(events::EventText& e, const std::string& room, std::size_t members);

    const long long epoch_;
    unsigned counter_ = 0;
    std::map<std::string, std::string> bridge_ids_;  // running room -> its bridge's unique id
};

}  // namespace amisim
