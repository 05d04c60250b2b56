#pragma once
// The texts of the call events an Asterisk exchange sends, in the two dialects the server meets:
// Asterisk 1.8/11 (Dial with SubEvent Begin/End, Bridge Link/Unlink, MusicOnHold with State) and
// Asterisk 13 and later (a full channel snapshot in every channel event, DialBegin/DialEnd,
// BridgeCreate/Enter/Leave/Destroy, MusicOnHoldStart/Stop). Header sets and their order follow
// what real exchanges of each kind write; every text is ready for the wire (CRLF, empty line).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace amisim::events {

enum class Dialect {
    kAsterisk11,  // also 1.8
    kAsterisk13,  // also 16, 18, 20, 22
};

// What an event tells about one channel.
struct ChannelSnapshot {
    std::string name;
    int state = 0;  // Asterisk's channel state number: 0 Down, 4 Ring, 5 Ringing, 6 Up
    std::string cid_num, cid_name;
    std::string connected_num, connected_name;
    std::string context, exten;
    int priority = 1;
    std::string uniqueid, linkedid;
};

// "Down", "Ring", "Ringing", "Up", ... as Asterisk names its states.
std::string StateDesc(int state);
// Asterisk's text for a hang-up cause ("Normal Clearing" for 16).
std::string CauseText(int cause);

// One event, built header by header.
class EventText {
  public:
    EventText(std::string_view event, std::string_view privilege);
    EventText& Add(std::string_view name, std::string_view value);
    // Every header of a channel as the dialect writes its snapshot, names prefixed by `prefix`.
    EventText& Snapshot(const ChannelSnapshot& c, std::string_view prefix = {});
    std::string Wire() const;

  private:
    std::vector<std::pair<std::string, std::string>> headers_;
};

std::string Newchannel(Dialect d, const ChannelSnapshot& c);
std::string NewCallerid(Dialect d, const ChannelSnapshot& c);
std::string Newstate(Dialect d, const ChannelSnapshot& c);
std::string Newexten(Dialect d, const ChannelSnapshot& c, std::string_view application, std::string_view data);
std::string Hangup(Dialect d, const ChannelSnapshot& c, int cause);
std::string LocalBridge(Dialect d, const ChannelSnapshot& one, const ChannelSnapshot& two, bool optimization);

// A dial from `caller` (null for the dial that an Originate makes, which Asterisk 13 reports
// without a calling channel and Asterisk 11 not at all) to `dest`. Empty text when the dialect has
// no such event.
std::string DialBegin(Dialect d, const ChannelSnapshot* caller, const ChannelSnapshot& dest,
                      std::string_view dialstring);
std::string DialState(Dialect d, const ChannelSnapshot* caller, const ChannelSnapshot& dest);
std::string DialEnd(Dialect d, const ChannelSnapshot* caller, const ChannelSnapshot& dest, std::string_view status);

struct OriginateResult {
    std::string action_id;
    bool success = false;
    std::string channel;  // the channel's name, or on failure the requested dial text
    std::string context, exten;
    int reason = 0;        // 4 answered, 5 busy, 3 no answer, 0 no channel
    std::string uniqueid;  // "<null>" on failure
    std::string cid_num, cid_name;
};
std::string OriginateResponse(const OriginateResult& r);

// Two-party bridges. Asterisk 11: one Bridge event with Bridgestate Link or Unlink. Asterisk 13:
// BridgeCreate, BridgeEnter per channel, BridgeLeave per channel, BridgeDestroy.
std::string BridgeLink(const ChannelSnapshot& one, const ChannelSnapshot& two, bool link);
std::string BridgeAction(const ChannelSnapshot& one, const ChannelSnapshot& two);
std::string BridgeCreate(std::string_view bridge_id, int members);
std::string BridgeEnter(const ChannelSnapshot& c, std::string_view bridge_id, int members);
std::string BridgeLeave(const ChannelSnapshot& c, std::string_view bridge_id, int members);
std::string BridgeDestroy(std::string_view bridge_id);

std::string MusicOnHold(Dialect d, const ChannelSnapshot& c, bool start);
std::string MeetmeJoin(Dialect d, const ChannelSnapshot& c, std::string_view room, int usernum);
std::string MeetmeLeave(Dialect d, const ChannelSnapshot& c, std::string_view room, int usernum, long duration_s);
// A UserEvent raised by the dialplan on channel `c`. Asterisk 11 writes no channel of its own, so
// the dialplan hands it over in the body ("Channel: ..."), as the server needs it.
std::string UserEvent(Dialect d, const ChannelSnapshot& c, std::string_view name);

}  // namespace amisim::events
