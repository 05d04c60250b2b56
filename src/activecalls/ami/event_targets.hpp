#pragma once
// What the AMI dispatcher routes messages to. The call model, the client registry and the
// update publisher implement these; a target that is not wired (nullptr) is skipped.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quodex::ami {

class AmiStruct;

// The channel list (`CurrentChannels`).
class ChannelEvents {
public:
    virtual ~ChannelEvents() = default;
    virtual Error processBridgeAction(const AmiStruct& m) = 0;
    virtual Error processNewCallerId(const AmiStruct& m) = 0;
    virtual Error askChannelVariables(const AmiStruct& m) = 0;
    virtual Error processHangup(const AmiStruct& m) = 0;
    virtual Error processMoH(const AmiStruct& m) = 0;
    virtual Error processNewChannel(const AmiStruct& m) = 0;
    virtual Error processNewExten(const AmiStruct& m) = 0;
    virtual Error processNewState(const AmiStruct& m) = 0;
    virtual Error processGetVar(const AmiStruct& m) = 0;
};

// The segment list.
class SegmentEvents {
public:
    virtual ~SegmentEvents() = default;
    virtual Error processMeetmeJoin(const AmiStruct& m) = 0;
    virtual Error processMeetmeLeave(const AmiStruct& m) = 0;
    virtual Error UpdateSegmentState(const AmiStruct& m) = 0;
};

// The call list.
class CallEvents {
public:
    virtual ~CallEvents() = default;
    // Normalises newer dial events in the message itself (DialBegin/DialEnd become Dial with a
    // SubEvent and a Destination), so that what runs after it, and the clients, see that form.
    virtual Error processDial(AmiStruct& m) = 0;
    virtual Error processNewChannel(const AmiStruct& m) = 0;
    virtual Error processNewExten(const AmiStruct& m) = 0;
    virtual Error processNewState(const AmiStruct& m) = 0;
    virtual Error processOriginateResponse(const AmiStruct& m) = 0;
    virtual Error processUserEvent(AmiStruct& m) = 0;
};

// Softphone provisioning answers, keyed by the request id carried in the ActionID.
class ClientRegistryEvents {
public:
    virtual ~ClientRegistryEvents() = default;
    virtual Error actionReloadWebPhone(std::string_view id) = 0;
    virtual Error actionReloadIax(std::string_view id) = 0;
    virtual Error WebPhoneReadyFeedBack(std::string_view id) = 0;
    virtual Error IaxReadyFeedBack(std::string_view id) = 0;
};

// Messages for the clients (error and debug texts, the raw AMI forward).
class UpdateSink {
public:
    virtual ~UpdateSink() = default;
    virtual void SendErrorMessage(const Error& err) = 0;
    virtual void SendDebugMessage(std::string_view text) = 0;
    virtual void sendAmiMessage(const AmiStruct& m) = 0;
};

// After each login the model is brought in line with the channels the exchange really has: what
// ran while the server was away is learned, what ended unseen is settled.
class Reconciliation {
public:
    virtual ~Reconciliation() = default;
    // The login succeeded: remember what the model tracks now and ask the exchange for its list.
    virtual void Begin() = 0;
    // Whether m belongs to that list (its answer, its items, its end).
    virtual bool Owns(const AmiStruct& m) const = 0;
    // Takes one message of the list. At its end, `hangups` gets one Hangup message per tracked
    // channel the exchange no longer has; the caller runs each as if the exchange had sent it.
    virtual Error processListMessage(const AmiStruct& m, std::vector<AmiStruct>& hangups) = 0;
};

// Answers about the softphone peer files (the reset after each login).
class PeerFileEvents {
public:
    virtual ~PeerFileEvents() = default;
    // True when m answers one of the reset's own actions; `err` then says what went wrong.
    virtual bool processPeerFileAnswer(const AmiStruct& m, Error& err) = 0;
};

struct EventTargets {
    ChannelEvents* channels = nullptr;
    SegmentEvents* segments = nullptr;
    CallEvents* calls = nullptr;
    ClientRegistryEvents* clients = nullptr;
    UpdateSink* updates = nullptr;
    // Runs when the exchange reports a new reload stamp: rewrite the PHP configuration,
    // re-read the main configuration and the users file (a broken file stops the process).
    std::function<void()> reload_config;
    Reconciliation* reconcile = nullptr;
    PeerFileEvents* peer_files = nullptr;
};

}  // namespace quodex::ami
