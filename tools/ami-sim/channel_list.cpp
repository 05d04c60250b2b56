/*
 * Writes the whole answer to CoreShowChannels as one string: the list start, an item per channel,
 * and the closing event with the count. CoreShowChannels picks the item writer by dialect; the
 * newer one reuses the snapshot of EventText, the older one writes its lines by hand. The
 * request's ActionID is repeated in each of these messages, so that a client can tell which
 * request they belong to, and is left out where it is empty.
 */
#include "channel_list.hpp"

#include <cstdio>

namespace amisim::channel_list {
namespace {

// Hours are not wrapped into days: 3725 gives "01:02:05" and 360000 gives "100:00:00".
std::string Duration(long long s) {
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    return text;
}

void Line(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

std::string Item13(const std::string& id, const Listed& l) {
    // The list items carry the ActionID right after the Event line, and no Privilege.
    std::string out = "Event: CoreShowChannel\r\n";
    if (!id.empty()) Line(out, "ActionID", id);
    // The channel's snapshot as every event of this dialect writes it, without the Event and
    // Privilege lines of that event and its closing empty line.
    std::string snapshot = events::EventText("", "").Snapshot(l.snapshot).Wire();
    // Must match, byte for byte, what EventText writes for an empty event name and privilege. Its
    // 22 characters are skipped at the front, and the 2 taken off the end are the CRLF of the
    // empty line, which would otherwise close the item before Application.
    const std::string_view kHead = "Event: \r\nPrivilege: \r\n";
    out.append(snapshot, kHead.size(), snapshot.size() - kHead.size() - 2);
    Line(out, "Application", l.application);
    Line(out, "ApplicationData", l.application_data);
    Line(out, "Duration", Duration(l.duration_s));
    Line(out, "BridgeId", l.bridge_id);
    out.append("\r\n");
    return out;
}

// Header names differ from the newer form ("UniqueID", "Extension", "CallerIDnum"), and unset
// caller ids stay empty.
std::string Item11(const std::string& id, const Listed& l) {
    const events::ChannelSnapshot& c = l.snapshot;
    std::string out = "Event: CoreShowChannel\r\n";
    if (!id.empty()) Line(out, "ActionID", id);
    Line(out, "Channel", c.name);
    Line(out, "UniqueID", c.uniqueid);
    Line(out, "Context", c.context);
    Line(out, "Extension", c.exten);
    Line(out, "Priority", std::to_string(c.priority));
    Line(out, "ChannelState", std::to_string(c.state));
    Line(out, "ChannelStateDesc", events::StateDesc(c.state));
    Line(out, "Application", l.application);
    Line(out, "ApplicationData", l.application_data);
    Line(out, "CallerIDnum", c.cid_num);
    Line(out, "CallerIDname", c.cid_name);
    Line(out, "ConnectedLineNum", c.connected_num);
    Line(out, "ConnectedLineName", c.connected_name);
    Line(out, "Duration", Duration(l.duration_s));
    Line(out, "AccountCode", "");
    Line(out, "BridgedChannel", l.bridged_name);
    Line(out, "BridgedUniqueID", l.bridged_uniqueid);
    out.append("\r\n");
    return out;
}

}  // namespace

std::string CoreShowChannels(events::Dialect d, const std::string& action_id,
                             const std::vector<Listed>& channels) {
    std::string out = "Response: Success\r\n";
    if (!action_id.empty()) Line(out, "ActionID", action_id);
    out.append("EventList: start\r\nMessage: Channels will follow\r\n\r\n");
    for (const Listed& l : channels)
        out.append(d == events::Dialect::kAsterisk13 ? Item13(action_id, l) : Item11(action_id, l));
    out.append("Event: CoreShowChannelsComplete\r\n");
    // Counts the channel items only, not the start or the closing event; with no channels it is 0.
    std::string count = std::to_string(channels.size());
    if (d == events::Dialect::kAsterisk13) {
        if (!action_id.empty()) Line(out, "ActionID", action_id);
        Line(out, "EventList", "Complete");
        Line(out, "ListItems", count);
    } else {
        Line(out, "EventList", "Complete");
        Line(out, "ListItems", count);
        // The older dialect puts the ActionID after the count, the newer one before EventList.
        if (!action_id.empty()) Line(out, "ActionID", action_id);
    }
    out.append("\r\n");
    return out;
}

}  // namespace amisim::channel_list
