#pragma once
// The exchange behind the simulated manager interface: users and their devices, live channels,
// two-party bridges, MeetMe rooms or ConfBridge conferences and the softphone peers provisioned
// through UpdateConfig. It
// answers the call-control actions (Originate, Redirect, Bridge, Hangup, PlayDTMF, Setvar, Getvar,
// the mixmonitor commands, CreateConfig, GetConfig, UpdateConfig, CoreShowChannels) and lets the
// calls run on their own: devices ring, answer after a delay or fail as configured, dial what the
// dialplan asks for and hang up, each step reported with the events a real Asterisk writes, in its
// order.
//
// The dialplan it plays is the one the server expects of an exchange:
//   <user context>: a user's extension rings that user's device; any other number goes out through
//                   the trunk;
//   OnHold/hold:    music on hold;
//   OnHold/wait:    the user event "KivoCallSwitch" on the channel, then waiting;
//   Hangup/Hangup:  hang up;
//   Conference/Conference: the MeetMe room (or ConfBridge conference) named by the channel's
//                   MEETME_ROOMNUM.
//
// Every member function may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "call_events.hpp"
#include "config_answers.hpp"
#include "confbridge.hpp"
#include "wire.hpp"

namespace amisim {

using events::Dialect;

struct PbxUser {
    std::string extension;
    std::string context = "from-internal";
    std::string name;
    std::string phone;                    // desk phone, e.g. "SIP/201"; empty when none
    std::string mobile;                   // a number reached through the trunk; empty when none
    std::vector<std::string> web_phones;  // browser phone peers, e.g. "SIP/webrtc201"
    std::vector<std::string> app_peers;   // mobile app peers, e.g. "IAX2/KivoMobilePhone201"
};

// What a rung device does.
enum class Outcome {
    kAnswer,       // answers after `answer_after`
    kBusy,         // refuses after `answer_after`
    kNoAnswer,     // rings for `no_answer_after`, then gives up
    kUnavailable,  // cannot be reached: no channel is made
    kRing,         // rings until a test answers or hangs it up
};

struct PbxOptions {
    Dialect dialect = Dialect::kAsterisk13;
    // What Conference/Conference runs: MeetMe (up to Asterisk 20) or ConfBridge (12 and later).
    ConferenceApp conference = ConferenceApp::kMeetMe;
    std::vector<PbxUser> users;
    std::string trunk = "SIP/trunk";  // outside numbers are dialled through it
    std::chrono::milliseconds answer_after{1000};
    std::chrono::milliseconds no_answer_after{5000};
    Outcome default_outcome = Outcome::kAnswer;
    // By device ("SIP/201") or, for the trunk, by the dialled number ("0170000201").
    std::map<std::string, Outcome> outcomes;
    // Asterisk 13 and later: a dialled phone reports its Ringing before the DialBegin that names it
    // (as IAX2 phones do on Asterisk 20); otherwise the DialBegin comes first (as with SIP).
    // Asterisk 11 always reports the Dial first.
    bool ring_first = false;
    // Channel variables every new channel of a device starts with (e.g. MIXMONITOR_FILENAME).
    std::map<std::string, std::map<std::string, std::string>> device_variables;
};

// A live channel as tests see it.
struct ChannelInfo {
    events::ChannelSnapshot snapshot;
    std::string device;  // "SIP/201", "Local" for a Local half
    std::string bridged_with;
    std::string location;  // "Context/exten" the dialplan runs, e.g. "OnHold/hold"; empty while ringing
    bool on_hold = false;
    std::string meetme_room;
    std::vector<std::string> dtmf;  // digits played to it
    std::string mixmonitor;         // file being recorded; empty when none
    std::map<std::string, std::string> variables;
};

class Pbx {
  public:
    // Every event goes to `sink` as wire text, one event per call, in the exchange's order.
    using Sink = std::function<void(const std::string&)>;

    Pbx(PbxOptions options, Sink sink);
    ~Pbx();
    Pbx(const Pbx&) = delete;
    Pbx& operator=(const Pbx&) = delete;

    const PbxOptions& options() const { return options_; }

    // Answers an action that is about channels or the exchange's configuration. `reply` gets the
    // answer before any event the action causes is sent. False for an action it does not answer,
    // or (Getvar, Setvar, Command) one about something it does not know, which the caller answers.
    bool Handle(std::string_view action, const std::vector<Header>& headers, const std::string& id,
                const std::function<void(const std::string&)>& reply);

    // A call placed from a device ("SIP/201"): its channel enters the device user's context at
    // `number`. Returns the caller's channel name; empty when the device is unknown.
    std::string Call(const std::string& device, const std::string& number);
    // Answers a ringing channel now; false when it is not ringing.
    bool Answer(const std::string& channel);
    // Hangs a channel up as its device would; false when there is no such channel.
    bool Hangup(const std::string& channel, int cause = 16);

    std::vector<ChannelInfo> Channels() const;
    std::optional<ChannelInfo> Find(const std::string& channel) const;
    // Pairs of bridged channel names.
    std::vector<std::pair<std::string, std::string>> Bridges() const;
    // Categories of a configuration file, with their variables in order.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> ConfigFile(
        const std::string& file) const;
    // The exchange process died and came back (kill -9, then a start): every channel, bridge and
    // room is gone without a single event; the configuration files on disk stay.
    void Restart();
    // Waits until `pred` holds for the live channels; false on timeout.
    bool WaitFor(std::function<bool(const std::vector<ChannelInfo>&)> pred,
                 std::chrono::milliseconds timeout) const;

  private:
    struct Chan;
    struct Bridge;
    struct Originate;

    Chan* Get(const std::string& name);
    const Chan* Get(const std::string& name) const;
    Chan& NewChannel(const std::string& device, const std::string& context, const std::string& exten,
                     int state, const std::string& linkedid);
    std::pair<Chan*, Chan*> NewLocalPair(const std::string& exten, const std::string& context);
    const PbxUser* UserOf(const std::string& device) const;
    const PbxUser* UserByExtension(const std::string& exten) const;
    bool Reachable(const std::string& device) const;
    Outcome OutcomeFor(const std::string& device, const std::string& number) const;
    void Emit(std::string text);
    void Schedule(std::chrono::milliseconds after, std::function<void()> fn);
    void TimerLoop();

    std::string AnswerOriginate(const std::vector<Header>& headers, const std::string& id);
    std::string AnswerRedirect(const std::vector<Header>& headers, const std::string& id);
    std::string AnswerBridge(const std::vector<Header>& headers, const std::string& id);
    std::string AnswerHangup(const std::vector<Header>& headers, const std::string& id);
    std::string AnswerPlayDtmf(const std::vector<Header>& headers, const std::string& id);
    std::optional<std::string> AnswerCommand(const std::string& command, const std::string& id);
    std::string ListChannels(const std::string& id) const;

    void Ring(Chan& callee, const std::string& number);
    void Answered(const std::string& name, std::uint64_t serial);
    void Dial(Chan& caller, const std::string& number);
    // Where a number leads from a user context: the device to ring, or empty when nowhere.
    std::string Route(const std::string& number) const;
    void OriginateAnswered(Chan& c);
    void Enter(Chan& c, const std::string& exten, const std::string& context);
    void Run(Chan& c);
    void SetState(Chan& c, int state);
    std::string LeaveBridge(Chan& c);
    void LeaveRoom(Chan& c, bool by_bridge = false);
    void StopHold(Chan& c);
    void DialEndIfDialer(Chan& c);
    void CreateBridge(Chan& first, Chan& second, bool second_enters_first);
    void HangupCascade(const std::string& name, int cause);
    ChannelInfo Info(const Chan& c) const;

    const PbxOptions options_;
    Sink sink_;
    const std::int64_t epoch_;
    ConfBridgeRooms confbridge_;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::unique_ptr<Chan>> channels_;
    std::map<std::string, std::unique_ptr<Bridge>> bridges_;
    std::map<std::string, std::vector<std::string>> rooms_;  // room -> channels in join order
    config::Files configs_;
    std::uint64_t next_serial_ = 1;
    unsigned channel_counter_ = 0;
    unsigned unique_counter_ = 0;
    unsigned iax_callno_ = 0;
    unsigned bridge_counter_ = 0;

    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    std::condition_variable timer_cv_;
    bool stopping_ = false;
    std::thread timer_;
};

}  // namespace amisim
