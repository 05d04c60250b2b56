/*
 * Builds the wire text of call events from channel snapshots and a few plain arguments. A function
 * here opens an EventText with the event's name and privilege, appends headers, and lets Wire()
 * join them into one string; the order of the Add calls is the order on the wire. Where a Dialect
 * is passed, the Asterisk 13 side mostly leans on Snapshot(), while the Asterisk 11 side lists its
 * headers by hand. Nothing is kept between calls, so sending the events in a sensible sequence and
 * counting members is up to the caller. An empty string as result means there is nothing to send.
 */
#include "call_events.hpp"

namespace amisim::events {

namespace {

// The privilege class of the events below, except Newexten (dialplan) and UserEvent (user).
constexpr std::string_view kCall = "call,all";

// Asterisk 13 writes an unset caller id as "<unknown>"; Asterisk 11 leaves it empty.
std::string Unknown(const std::string& v) {
    // Snapshot() passes the caller id and connected line fields through here; the hand-written
    // Asterisk 11 lists pass the raw field, so an empty number stays empty there.
    // OriginateResponse takes no dialect and uses this form for both.
    return v.empty() ? "<unknown>" : v;
}

}  // namespace

// A number outside 0 to 7 keeps its value in the text: 9 becomes "Unknown (9)".
std::string StateDesc(int state) {
    switch (state) {
        case 0: return "Down";
        case 1: return "Rsrvd";
        case 2: return "OffHook";
        case 3: return "Dialing";
        case 4: return "Ring";
        case 5: return "Ringing";
        case 6: return "Up";
        case 7: return "Busy";
        default: return "Unknown (" + std::to_string(state) + ")";
    }
}

// A cause without an entry, such as 18, gives plain "Unknown". Hangup writes the number in its own
// header, so the value still reaches the reader.
std::string CauseText(int cause) {
    switch (cause) {
        case 1: return "Unallocated (unassigned) number";
        case 16: return "Normal Clearing";
        case 17: return "User busy";
        case 19: return "No user responding";
        case 21: return "Call Rejected";
        case 26: return "Answered elsewhere";
        case 34: return "Circuit/channel congestion";
        default: return "Unknown";
    }
}

// Both lines go in before anything else can be added, so they lead the text. Item13 in
// channel_list.cpp cuts exactly these two lines off the front, so a third header here would break
// its output.
EventText::EventText(std::string_view event, std::string_view privilege) {
    Add("Event", event);
    Add("Privilege", privilege);
}

// Copies name and value, so temporaries such as std::to_string(...) may be passed. A name added
// twice is written twice, since nothing is looked up or replaced. Returning *this is what lets the
// calls be chained.
EventText& EventText::Add(std::string_view name, std::string_view value) {
    headers_.emplace_back(std::string(name), std::string(value));
    return *this;
}

// The prefix goes in front of each name, which lets two channels share one event without clashing:
// with "Dest" the name header becomes "DestChannel", and without a prefix it is "Channel". Numbers
// are turned into text, and the state is written both as number and as words.
EventText& EventText::Snapshot(const ChannelSnapshot& c, std::string_view prefix) {
    auto p = [&](std::string_view name) { return std::string(prefix) + std::string(name); };
    Add(p("Channel"), c.name);
    Add(p("ChannelState"), std::to_string(c.state));
    Add(p("ChannelStateDesc"), StateDesc(c.state));
    Add(p("CallerIDNum"), Unknown(c.cid_num));
    Add(p("CallerIDName"), Unknown(c.cid_name));
    Add(p("ConnectedLineNum"), Unknown(c.connected_num));
    Add(p("ConnectedLineName"), Unknown(c.connected_name));
    // ChannelSnapshot has no field for language or account code, so these two are fixed: "en", and
    // an empty value whose header is still written.
    Add(p("Language"), "en");
    Add(p("AccountCode"), "");
    Add(p("Context"), c.context);
    Add(p("Exten"), c.exten);
    Add(p("Priority"), std::to_string(c.priority));
    Add(p("Uniqueid"), c.uniqueid);
    Add(p("Linkedid"), c.linkedid);
    return *this;
}

// The empty line at the end is what closes a manager message; without it a reader would run this
// event into the next. A header with an empty value still gets its line, as in "AccountCode: ".
// The headers stay in place, so calling this again gives the same text.
std::string EventText::Wire() const {
    std::string out;
    for (const auto& [name, value] : headers_) out.append(name).append(": ").append(value).append("\r\n");
    out.append("\r\n");
    return out;
}

std::string Newchannel(Dialect d, const ChannelSnapshot& c) {
    EventText e("Newchannel", kCall);
    if (d == Dialect::kAsterisk13) return e.Snapshot(c).Wire();
    // The older form has no connected line, priority or linked id, and its caller id goes out
    // unchanged, empty when unset.
    return e.Add("Channel", c.name)
        .Add("ChannelState", std::to_string(c.state))
        .Add("ChannelStateDesc", StateDesc(c.state))
        .Add("CallerIDNum", c.cid_num)
        .Add("CallerIDName", c.cid_name)
        .Add("AccountCode", "")
        .Add("Exten", c.exten)
        .Add("Context", c.context)
        .Add("Uniqueid", c.uniqueid)
        .Wire();
}

// The branches only fill in the channel part and do not return, because both dialects end with the
// same CID-CallingPres header.
std::string NewCallerid(Dialect d, const ChannelSnapshot& c) {
    EventText e("NewCallerid", kCall);
    if (d == Dialect::kAsterisk13) e.Snapshot(c);
    else
        e.Add("Channel", c.name).Add("CallerIDNum", c.cid_num).Add("CallerIDName", c.cid_name).Add("Uniqueid", c.uniqueid);
    return e.Add("CID-CallingPres", "0 (Presentation Allowed, Not Screened)").Wire();
}

std::string Newstate(Dialect d, const ChannelSnapshot& c) {
    EventText e("Newstate", kCall);
    if (d == Dialect::kAsterisk13) return e.Snapshot(c).Wire();
    return e.Add("Channel", c.name)
        .Add("ChannelState", std::to_string(c.state))
        .Add("ChannelStateDesc", StateDesc(c.state))
        .Add("CallerIDNum", c.cid_num)
        .Add("CallerIDName", c.cid_name)
        .Add("ConnectedLineNum", c.connected_num)
        .Add("ConnectedLineName", c.connected_name)
        .Add("Uniqueid", c.uniqueid)
        .Wire();
}

std::string Newexten(Dialect d, const ChannelSnapshot& c, std::string_view application, std::string_view data) {
    EventText e("Newexten", "dialplan,all");
    if (d == Dialect::kAsterisk13) {
        // The snapshot already has the extension as "Exten"; this event repeats it under
        // "Extension", the name the other branch uses too.
        e.Snapshot(c).Add("Extension", c.exten);
    } else {
        e.Add("Channel", c.name)
            .Add("Context", c.context)
            .Add("Extension", c.exten)
            .Add("Priority", std::to_string(c.priority));
    }
    e.Add("Application", application).Add("AppData", data);
    // Only the older dialect needs the id added, and it comes after AppData. The snapshot has
    // written "Uniqueid" already, so adding it for Asterisk 13 would double the header.
    if (d == Dialect::kAsterisk11) e.Add("Uniqueid", c.uniqueid);
    return e.Wire();
}

// The cause closes the event in both dialects, as number and text: 17 gives "Cause: 17" and then
// "Cause-txt: User busy".
std::string Hangup(Dialect d, const ChannelSnapshot& c, int cause) {
    EventText e("Hangup", kCall);
    if (d == Dialect::kAsterisk13) {
        e.Snapshot(c);
    } else {
        e.Add("Channel", c.name)
            .Add("Uniqueid", c.uniqueid)
            .Add("CallerIDNum", c.cid_num)
            .Add("CallerIDName", c.cid_name)
            .Add("ConnectedLineNum", c.connected_num)
            .Add("ConnectedLineName", c.connected_name)
            .Add("AccountCode", "");
    }
    return e.Add("Cause", std::to_string(cause)).Add("Cause-txt", CauseText(cause)).Wire();
}

std::string LocalBridge(Dialect d, const ChannelSnapshot& one, const ChannelSnapshot& two, bool optimization) {
    EventText e("LocalBridge", kCall);
    if (d == Dialect::kAsterisk13) {
        // The prefixes keep the halves apart, as in "LocalOneChannel" and "LocalTwoChannel". The
        // older form numbers the names instead: "Channel1", "Channel2".
        e.Snapshot(one, "LocalOne").Snapshot(two, "LocalTwo");
    } else {
        e.Add("Channel1", one.name)
            .Add("Channel2", two.name)
            .Add("Uniqueid1", one.uniqueid)
            .Add("Uniqueid2", two.uniqueid);
    }
    // Context and extension come from the first half in both dialects; those of the second appear
    // only in its Asterisk 13 snapshot.
    return e.Add("Context", one.context)
        .Add("Exten", one.exten)
        .Add("LocalOptimization", optimization ? "Yes" : "No")
        .Wire();
}

std::string DialBegin(Dialect d, const ChannelSnapshot* caller, const ChannelSnapshot& dest,
                      std::string_view dialstring) {
    if (d == Dialect::kAsterisk11) {
        // The older Dial event is written from the calling channel's side, with its name, caller
        // id and UniqueID, so without a caller there is nothing to fill it with. The caller of
        // this function has to expect the empty text.
        if (!caller) return {};
        return EventText("Dial", kCall)
            .Add("SubEvent", "Begin")
            .Add("Channel", caller->name)
            .Add("Destination", dest.name)
            .Add("CallerIDNum", caller->cid_num)
            .Add("CallerIDName", caller->cid_name)
            .Add("ConnectedLineNum", caller->connected_num)
            .Add("ConnectedLineName", caller->connected_name)
            .Add("UniqueID", caller->uniqueid)
            .Add("DestUniqueID", dest.uniqueid)
            .Add("Dialstring", dialstring)
            .Wire();
    }
    EventText e("DialBegin", kCall);
    // Without a caller the unprefixed channel headers are left out altogether, and the event holds
    // only the "Dest" ones.
    if (caller) e.Snapshot(*caller);
    return e.Snapshot(dest, "Dest").Add("DialString", dialstring).Wire();
}

// Reports ringing and no other state: DialStatus is fixed, whatever dest.state says. The older
// dialect gets an empty text even when a caller is given.
std::string DialState(Dialect d, const ChannelSnapshot* caller, const ChannelSnapshot& dest) {
    if (d == Dialect::kAsterisk11) return {};
    EventText e("DialState", kCall);
    if (caller) e.Snapshot(*caller);
    return e.Snapshot(dest, "Dest").Add("DialStatus", "RINGING").Wire();
}

// In the older form the End names only the caller, and dest goes unused, so a reader has to match
// it to the Begin by the caller's UniqueID. The status is passed through as given in both
// dialects.
std::string DialEnd(Dialect d, const ChannelSnapshot* caller, const ChannelSnapshot& dest, std::string_view status) {
    if (d == Dialect::kAsterisk11) {
        if (!caller) return {};
        return EventText("Dial", kCall)
            .Add("SubEvent", "End")
            .Add("Channel", caller->name)
            .Add("UniqueID", caller->uniqueid)
            .Add("DialStatus", status)
            .Wire();
    }
    EventText e("DialEnd", kCall);
    if (caller) e.Snapshot(*caller);
    return e.Snapshot(dest, "Dest").Add("DialStatus", status).Wire();
}

std::string OriginateResponse(const OriginateResult& r) {
    EventText e("OriginateResponse", kCall);
    // The id ties this late event to the request that caused it. A request without one gets no
    // header rather than an empty one.
    if (!r.action_id.empty()) e.Add("ActionID", r.action_id);
    return e.Add("Response", r.success ? "Success" : "Failure")
        .Add("Channel", r.channel)
        .Add("Context", r.context)
        .Add("Exten", r.exten)
        .Add("Reason", std::to_string(r.reason))
        .Add("Uniqueid", r.uniqueid)
        .Add("CallerIDNum", Unknown(r.cid_num))
        .Add("CallerIDName", Unknown(r.cid_name))
        .Wire();
}

// Link and Unlink differ only in Bridgestate, so the two channels should be passed in the same
// order both times if Channel1 and Channel2 are to match. The caller ids go out raw, empty when
// unset.
std::string BridgeLink(const ChannelSnapshot& one, const ChannelSnapshot& two, bool link) {
    return EventText("Bridge", kCall)
        .Add("Bridgestate", link ? "Link" : "Unlink")
        .Add("Bridgetype", "core")
        .Add("Channel1", one.name)
        .Add("Channel2", two.name)
        .Add("Uniqueid1", one.uniqueid)
        .Add("Uniqueid2", two.uniqueid)
        .Add("CallerID1", one.cid_num)
        .Add("CallerID2", two.cid_num)
        .Wire();
}

std::string BridgeAction(const ChannelSnapshot& one, const ChannelSnapshot& two) {
    return EventText("BridgeAction", kCall)
        .Add("Response", "Success")
        .Add("Channel1", one.name)
        .Add("Channel2", two.name)
        .Wire();
}

namespace {

// Opens a bridge event with the headers that the four events below share. It returns the EventText
// itself, not its text, so that BridgeEnter and BridgeLeave can put the channel's snapshot behind
// the bridge's headers. The member count is written as given; nothing here tracks who is in a
// bridge.
EventText BridgeHeaders(std::string_view event, std::string_view bridge_id, int members) {
    EventText e(event, kCall);
    e.Add("BridgeUniqueid", bridge_id)
        .Add("BridgeType", "basic")
        .Add("BridgeTechnology", "simple_bridge")
        .Add("BridgeCreator", "<unknown>")
        .Add("BridgeName", "<unknown>")
        .Add("BridgeNumChannels", std::to_string(members))
        .Add("BridgeVideoSourceMode", "none");
    return e;
}

}  // namespace

std::string BridgeCreate(std::string_view bridge_id, int members) {
    return BridgeHeaders("BridgeCreate", bridge_id, members).Wire();
}

std::string BridgeEnter(const ChannelSnapshot& c, std::string_view bridge_id, int members) {
    return BridgeHeaders("BridgeEnter", bridge_id, members).Snapshot(c).Wire();
}

std::string BridgeLeave(const ChannelSnapshot& c, std::string_view bridge_id, int members) {
    return BridgeHeaders("BridgeLeave", bridge_id, members).Snapshot(c).Wire();
}

std::string BridgeDestroy(std::string_view bridge_id) {
    // A bridge ends empty, so the count is fixed at 0 and the caller has none to pass.
    return BridgeHeaders("BridgeDestroy", bridge_id, 0).Wire();
}

// The newer dialect tells start from stop by the event's name, the older by a State header under
// one name. In both, the class is written only on start.
std::string MusicOnHold(Dialect d, const ChannelSnapshot& c, bool start) {
    if (d == Dialect::kAsterisk13) {
        EventText e(start ? "MusicOnHoldStart" : "MusicOnHoldStop", kCall);
        e.Snapshot(c);
        if (start) e.Add("Class", "default");
        return e.Wire();
    }
    EventText e("MusicOnHold", kCall);
    e.Add("State", start ? "Start" : "Stop").Add("Channel", c.name).Add("UniqueID", c.uniqueid);
    if (start) e.Add("Class", "default");
    return e.Wire();
}

std::string MeetmeJoin(Dialect d, const ChannelSnapshot& c, std::string_view room, int usernum) {
    EventText e("MeetmeJoin", kCall);
    if (d == Dialect::kAsterisk13)
        return e.Add("Meetme", room).Snapshot(c).Add("Usernum", std::to_string(usernum)).Wire();
    return e.Add("Channel", c.name)
        .Add("Uniqueid", c.uniqueid)
        .Add("Meetme", room)
        .Add("Usernum", std::to_string(usernum))
        .Add("CallerIDnum", c.cid_num)
        .Add("CallerIDname", c.cid_name)
        .Add("ConnectedLineNum", c.connected_num)
        .Add("ConnectedLineName", c.connected_name)
        .Wire();
}

std::string MeetmeLeave(Dialect d, const ChannelSnapshot& c, std::string_view room, int usernum, long duration_s) {
    EventText e("MeetmeLeave", kCall);
    if (d == Dialect::kAsterisk13) {
        e.Add("Meetme", room).Snapshot(c).Add("Usernum", std::to_string(usernum));
    } else {
        e.Add("Channel", c.name)
            .Add("Uniqueid", c.uniqueid)
            .Add("Meetme", room)
            .Add("Usernum", std::to_string(usernum))
            .Add("CallerIDNum", c.cid_num)
            .Add("CallerIDName", c.cid_name)
            .Add("ConnectedLineNum", c.connected_num)
            .Add("ConnectedLineName", c.connected_name);
    }
    // Seconds as a plain number, last in both dialects, which is why the branches above do not
    // return.
    return e.Add("Duration", std::to_string(duration_s)).Wire();
}

std::string UserEvent(Dialect d, const ChannelSnapshot& c, std::string_view name) {
    EventText e("UserEvent", "user,all");
    if (d == Dialect::kAsterisk13) return e.Snapshot(c).Add("UserEvent", name).Wire();
    // Event name first, then the channel's id and name; the newer form puts the snapshot first and
    // the event name last.
    return e.Add("UserEvent", name).Add("Uniqueid", c.uniqueid).Add("Channel", c.name).Wire();
}

}  // namespace amisim::events
