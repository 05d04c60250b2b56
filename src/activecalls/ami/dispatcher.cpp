#include "activecalls/ami/dispatcher.hpp"

#include <fmt/format.h>

#include <vector>

#include "activecalls/ami/ami_struct.hpp"
#include "metrics/metrics.hpp"
#include "util/log.hpp"

namespace quodex::ami {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

void AmiDispatcher::ProcessAmi(std::string_view text) {
    auto parsed = createAmiStruct(text);
    if (parsed.err) {
        sendError(Error::New("reformatAmiMsgs: " + parsed.err.text()));
        return;
    }
    metrics::Process().AmiMessage(parsed.value.View("Event"));
    processAmi(parsed.value);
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
        err = dispatchEvent(m, m.Get("Event"), forward);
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

// Events of a message that names a channel. `forward` turns false for events this server does
// not follow (and for Newexten, which is too frequent to pass on to the clients).
Error AmiDispatcher::dispatchEvent(AmiStruct& m, std::string_view event, bool& forward) {
    ChannelEvents* channels = targets_.channels;
    SegmentEvents* segments = targets_.segments;
    CallEvents* calls = targets_.calls;

    if (event == "Newexten") {
        if (channels) channels->processNewExten(m);
        if (calls) calls->processNewExten(m);
        forward = false;
        return {};
    }
    if (event == "Newstate") {
        if (channels) channels->processNewState(m);
        if (segments) segments->UpdateSegmentState(m);
        return calls ? calls->processNewState(m) : Error();
    }
    if (event == "Dial" || event == "DialBegin" || event == "DialEnd") {
        if (channels) channels->processNewCallerId(m);
        Error err = calls ? calls->processDial(m) : Error();
        if (channels) channels->askChannelVariables(m);
        return err;
    }
    if (event == "Newchannel") {
        if (channels) channels->processNewChannel(m);
        return calls ? calls->processNewChannel(m) : Error();
    }
    if (event == "Hangup") return channels ? channels->processHangup(m) : Error();
    if (event == "NewCallerid" || event == "Newcallerid")
        return channels ? channels->processNewCallerId(m) : Error();
    // Asterisk 12 and later report hold as MusicOnHoldStart/MusicOnHoldStop without a State.
    if (event == "MusicOnHoldStart" || event == "MusicOnHoldStop") m.Set("State", event == "MusicOnHoldStart" ? "Start" : "Stop");
    if (event == "MusicOnHold" || event == "MusicOnHoldStart" || event == "MusicOnHoldStop") {
        if (channels) channels->processMoH(m);
        return segments ? segments->UpdateSegmentState(m) : Error();
    }
    if (event == "BridgeAction") return channels ? channels->processBridgeAction(m) : Error();
    if (event == "MeetmeJoin") return segments ? segments->processMeetmeJoin(m) : Error();
    if (event == "MeetmeLeave") return segments ? segments->processMeetmeLeave(m) : Error();
    if (event == "ConfbridgeJoin") return segments ? segments->processMeetmeJoin(m) : Error();
    if (event == "ConfbridgeLeave") return segments ? segments->processMeetmeLeave(m) : Error();
    if (event == "OriginateResponse") return calls ? calls->processOriginateResponse(m) : Error();
    if (event == "UserEvent") return calls ? calls->processUserEvent(m) : Error();
    if (event == "Unlink") return {};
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
