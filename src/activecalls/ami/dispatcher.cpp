#include "activecalls/ami/dispatcher.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "activecalls/ami/ami_struct.hpp"
#include "metrics/metrics.hpp"
#include "util/log.hpp"

namespace quodex::ami {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

void AmiDispatcher::ProcessAmi(std::string_view text) {
    // The text outlives the message: what keeps it longer takes a copy.
    AmiStruct m;
    if (Error err = readAmiStructInPlace(text, m)) {
        sendError(Error::New("reformatAmiMsgs: " + err.text()));
        return;
    }
    metrics::Process().AmiMessage(m.View("Event"));
    processAmi(m);
}

void AmiDispatcher::sendError(const Error& err) {
    if (targets_.updates) targets_.updates->SendErrorMessage(err);
}

std::string AmiDispatcher::last_reload_stamp() const {
    std::lock_guard lock(model_lock_);
    return last_reload_stamp_;
}

void AmiDispatcher::processAmi(AmiStruct& m) {
    std::lock_guard lock(model_lock_);

    if (m.View("ActionID") == "LOGIN") {
        std::string_view response = m.View("Response");
        if (response == "Error") log::Fatal("AMI failed to connect. Wrong AMI username/password");
        if (response == "Success") {
            log::Line("Success login response from the Asterisk Manager Interface (AMI)");
            metrics::Process().AmiLoggedIn();
            // Whatever happened while we were away (an exchange restart, calls that began before
            // this process) is learned from the exchange's own channel list.
            if (targets_.reconcile) targets_.reconcile->Begin();
        }
    }

    // The reconciliation's list and the peer-file reset's answers are this server's own business:
    // the list is long, and a peer file's contents carry the softphones' secrets.
    if (targets_.reconcile && targets_.reconcile->Owns(m)) {
        std::vector<AmiStruct> hangups;
        report(targets_.reconcile->processListMessage(m, hangups));
        // A channel that ended unseen ends as if the exchange had said so.
        for (AmiStruct& hangup : hangups) dispatchMessage(hangup);
        return;
    }
    if (Error err; targets_.peer_files && targets_.peer_files->processPeerFileAnswer(m, err)) {
        report(err);
        return;
    }
    dispatchMessage(m);
}

void AmiDispatcher::report(const Error& err) {
    if (!err) return;
    log::Printf("CurrentChannels: {}", err.text());
    sendError(err);
}

void AmiDispatcher::dispatchMessage(AmiStruct& m) {
    Error err;
    if (m.HasChannel()) {
        bool forward = true;
        err = dispatchEvent(m, forward);
        if (!forward) return;
    } else if (m.View("Event").empty()) {
        if (m.View("Response") == "Success" && m.IsDefined("CoreReloadDate") && m.IsDefined("CoreReloadTime")) {
            processCoreStatusUpdate(m);
            return;
        }
        err = dispatchResponse(m);
    }

    report(err);
    if (targets_.updates) targets_.updates->sendAmiMessage(m);
}

namespace {

// The events of a message naming a channel that this server follows.
enum class ChannelEvent {
    kOther,
    kNewexten,
    kNewstate,
    kDial,
    kNewchannel,
    kHangup,
    kNewCallerid,
    kMusicOnHold,
    kMusicOnHoldStart,
    kMusicOnHoldStop,
    kBridgeAction,
    kMeetmeJoin,
    kMeetmeLeave,
    kOriginateResponse,
    kUserEvent,
    kUnlink,
};

// Every message is routed by its event name, compared once before any handler runs. A name of
// another length is passed over without reading its bytes; the most frequent come first.
ChannelEvent ClassifyEvent(std::string_view e) {
    using enum ChannelEvent;
    static constexpr std::pair<std::string_view, ChannelEvent> kEvents[] = {
        {"Newexten", kNewexten},
        {"Newstate", kNewstate},
        {"Newchannel", kNewchannel},
        {"Hangup", kHangup},
        {"DialBegin", kDial},
        {"DialEnd", kDial},
        {"Dial", kDial},
        {"NewCallerid", kNewCallerid},
        {"Newcallerid", kNewCallerid},
        {"MusicOnHoldStart", kMusicOnHoldStart},
        {"MusicOnHoldStop", kMusicOnHoldStop},
        {"MusicOnHold", kMusicOnHold},
        {"BridgeAction", kBridgeAction},
        {"MeetmeJoin", kMeetmeJoin},
        {"ConfbridgeJoin", kMeetmeJoin},
        {"MeetmeLeave", kMeetmeLeave},
        {"ConfbridgeLeave", kMeetmeLeave},
        {"OriginateResponse", kOriginateResponse},
        {"UserEvent", kUserEvent},
        {"Unlink", kUnlink},
    };
    for (const auto& [name, event] : kEvents)
        if (e == name) return event;
    return kOther;
}

}  // namespace

// Events of a message that names a channel. `forward` turns false for events this server does
// not follow (and for Newexten, which is too frequent to pass on to the clients). The event is
// classified before any handler runs: a handler may add headers, which moves the message's text.
Error AmiDispatcher::dispatchEvent(AmiStruct& m, bool& forward) {
    ChannelEvents* channels = targets_.channels;
    SegmentEvents* segments = targets_.segments;
    CallEvents* calls = targets_.calls;

    const ChannelEvent event = ClassifyEvent(m.View("Event"));
    switch (event) {
        case ChannelEvent::kNewexten:
            if (channels) channels->processNewExten(m);
            if (calls) calls->processNewExten(m);
            forward = false;
            return {};
        case ChannelEvent::kNewstate:
            if (channels) channels->processNewState(m);
            if (segments) segments->UpdateSegmentState(m);
            return calls ? calls->processNewState(m) : Error();
        case ChannelEvent::kDial: {
            if (channels) channels->processNewCallerId(m);
            Error err = calls ? calls->processDial(m) : Error();
            if (channels) channels->askChannelVariables(m);
            return err;
        }
        case ChannelEvent::kNewchannel:
            if (channels) channels->processNewChannel(m);
            return calls ? calls->processNewChannel(m) : Error();
        case ChannelEvent::kHangup:
            return channels ? channels->processHangup(m) : Error();
        case ChannelEvent::kNewCallerid:
            return channels ? channels->processNewCallerId(m) : Error();
        // Asterisk 12 and later report hold as MusicOnHoldStart/MusicOnHoldStop without a State.
        case ChannelEvent::kMusicOnHoldStart:
        case ChannelEvent::kMusicOnHoldStop:
        case ChannelEvent::kMusicOnHold:
            if (event != ChannelEvent::kMusicOnHold)
                m.Set("State", event == ChannelEvent::kMusicOnHoldStart ? "Start" : "Stop");
            if (channels) channels->processMoH(m);
            return segments ? segments->UpdateSegmentState(m) : Error();
        case ChannelEvent::kBridgeAction:
            return channels ? channels->processBridgeAction(m) : Error();
        case ChannelEvent::kMeetmeJoin:
            return segments ? segments->processMeetmeJoin(m) : Error();
        case ChannelEvent::kMeetmeLeave:
            return segments ? segments->processMeetmeLeave(m) : Error();
        case ChannelEvent::kOriginateResponse:
            return calls ? calls->processOriginateResponse(m) : Error();
        case ChannelEvent::kUserEvent:
            return calls ? calls->processUserEvent(m) : Error();
        case ChannelEvent::kUnlink:
            return {};
        case ChannelEvent::kOther:
            break;
    }
    forward = false;
    return {};
}

// Answers to actions this server sent, recognised by their ActionID (or, for Getvar, by their
// Variable and Value headers). Every check that matches runs; the last error counts.
Error AmiDispatcher::dispatchResponse(const AmiStruct& m) {
    std::string_view response = m.View("Response");
    bool success = response == "Success";
    bool follows_or_success = success || response == "Follows";
    bool has_id = m.IsDefined("ActionID");
    std::string_view id = m.View("ActionID");
    ClientRegistryEvents* clients = targets_.clients;

    Error err;
    auto run = [&](Error e) { err = std::move(e); };
    constexpr std::string_view kAddWebPhone = "Adding-KivoWebPhoneClient-";
    constexpr std::string_view kAddIax = "Adding-KivoMobileIaxClient-";
    constexpr std::string_view kReloadSip = "Reload-Sip-";
    constexpr std::string_view kReloadIax = "Reload-Iax-";

    if (clients && success && has_id && StartsWith(id, kAddWebPhone))
        run(clients->actionReloadWebPhone(id.substr(kAddWebPhone.size())));
    if (clients && success && has_id && StartsWith(id, kAddIax))
        run(clients->actionReloadIax(id.substr(kAddIax.size())));
    if (clients && follows_or_success && StartsWith(id, kReloadSip))
        run(clients->WebPhoneReadyFeedBack(id.substr(kReloadSip.size())));
    if (clients && follows_or_success && StartsWith(id, kReloadIax))
        run(clients->IaxReadyFeedBack(id.substr(kReloadIax.size())));
    if (targets_.channels && success && m.IsDefined("Variable") && m.IsDefined("Value") && has_id)
        run(targets_.channels->processGetVar(m));
    return err;
}

void AmiDispatcher::processCoreStatusUpdate(const AmiStruct& m) {
    std::string stamp = m.Get("CoreReloadDate") + " " + m.Get("CoreReloadTime");
    if (stamp == last_reload_stamp_) return;
    std::string old = std::move(last_reload_stamp_);
    last_reload_stamp_ = stamp;
    if (targets_.updates)
        targets_.updates->SendDebugMessage(
            fmt::format("(processCoreStatusUpdate) Reload the Config ||| Old: {} ||| New: {}", old, stamp));
    if (targets_.reload_config) targets_.reload_config();
}

}  // namespace quodex::ami
