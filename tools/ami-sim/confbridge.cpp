/*
 * Writes the ConfBridge events of members coming and going, and keeps a bridge id per running
 * room. The member count passed in drives it: Join with 1 opens the room, Leave with 0 closes it,
 * so the caller must count correctly.
 */
#include "confbridge.hpp"

#include <cstdio>

namespace amisim {

namespace {
constexpr std::string_view kCall = "call,all";
}

events::EventText& ConfBridgeRooms::Bridge(events::EventText& e, const std::string& room, std::size_t members) {
    return e.Add("Conference", room)
        .Add("BridgeUniqueid", bridge_ids_[room])
        .Add("BridgeType", "base")
        .Add("BridgeTechnology", "softmix")
        .Add("BridgeCreator", "ConfBridge")
        .Add("BridgeName", room)
        .Add("BridgeNumChannels", std::to_string(members))
        .Add("BridgeVideoSourceMode", "none");
}

std::string ConfBridgeRooms::Join(const events::ChannelSnapshot& c, const std::string& room, std::size_t members) {
    std::string out;
    if (members == 1) {
        char id[48];
        // With epoch 1700000000 the first room gets "6553f100-c0f0-4b1e-8000-000000000001". The
        // counter rises per start, so a reopened room gets a new id.
        std::snprintf(id, sizeof id, "%08x-c0f0-4b1e-8000-%012x", static_cast<unsigned>(epoch_), ++counter_);
        bridge_ids_[room] = id;
        events::EventText start("ConfbridgeStart", kCall);
        out += Bridge(start, room, 0).Wire();
    }
    events::EventText join("ConfbridgeJoin", kCall);
    out += Bridge(join, room, members).Snapshot(c).Add("Admin", "No").Add("Muted", "No").Wire();
    return out;
}

std::string ConfBridgeRooms::Leave(const events::ChannelSnapshot& c, const std::string& room, std::size_t members) {
    events::EventText leave("ConfbridgeLeave", kCall);
    std::string out = Bridge(leave, room, members).Snapshot(c).Add("Admin", "No").Wire();
    if (members == 0) {
        events::EventText end("ConfbridgeEnd", kCall);
        out += Bridge(end, room, 0).Wire();
        // Erased last, because Bridge() looks the id up with [] and would otherwise write an empty
        // one.
        bridge_ids_.erase(room);
    }
    return out;
}

}  // namespace amisim
