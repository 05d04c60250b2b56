/*
 * Checks a request to move the user's side of a call to another device, then builds the Originate
 * action for the new leg. The early error returns come before the switch is registered in
 * ctx.model.call_switches and before the side is prepared. The finished action is handed back to
 * the caller, not sent from here; for MobileDial there is none, since the app makes the new leg
 * itself.
 */
#include "activecalls/actions/call_switch_action.hpp"

#include <fmt/format.h>

#include "activecalls/actions/call_parties.hpp"
#include "activecalls/actions/device_leg.hpp"
#include "activecalls/actions/hangup_channel.hpp"
#include "activecalls/clients/kivo_clients.hpp"
#include "activecalls/model/call_model.hpp"

namespace quodex::actions {

using clients::HandlerResult;

namespace {

// The user's side gets its new device: a leg of an earlier switch that still rings goes, and the
// party remembers where it is moving to.
void PrepareSide(clients::ActionContext& ctx, const model::KivoCall& call, const CallParties& p,
                 const std::string& trying) {
    // Both parties must be non-null, which actionCallSwitch has checked before calling. Trying is
    // written through the party pointer, so the const call does not prevent it. The hangup's
    // result is dropped, so a failure there does not stop the switch.
    if (p.user_calls) {
        (void)actionHangupChannel(ctx.commands, call.switch1);
        call.CallingParty->Trying = trying;
    } else if (p.user_called) {
        (void)actionHangupChannel(ctx.commands, call.switch2);
        call.CalledParty->Trying = trying;
    }
}

}  // namespace

HandlerResult actionCallSwitch(clients::ActionContext& ctx, const clients::KivoAction& a) {
    auto client = ctx.clients.Get(a.owner);
    if (!client) return {{}, Error::New("(actionCallSwitch) No client was found")};

    const configs::UserData& user = a.Userdata;
    const std::string id = a.Get("Call");
    const std::string via = a.Get("Via");
    // A switch with the same call, via and extension still on record makes this request a repeat,
    // which is refused before a second leg is made.
    if (ctx.model.call_switches.Find(id, via, user.Extension).ok())
        return {{}, Error::New("(actionCallSwitch) DoubleClick, an old CallSwitch Action was found")};

    auto found = ctx.model.calls.FindID(id);
    if (!found.ok()) return {{}, found.err.Wrap("actionCallSwitch")};
    const model::KivoCall& call = found.value;
    if (!call.CallingParty || !call.CalledParty)
        return {{}, Error::New("(actionCallSwitch) both segments should be up")};

    CallParties p = PartiesOf(call, user.Extension);
    if (p.user_calls && !call.CalledParty->Channel)
        return {{}, Error::New("(actionCallSwitch) CalledParty Channel should be up")};
    if (p.user_called && !call.CallingParty->Channel)
        return {{}, Error::New("(actionCallSwitch) CallingParty Channel should be up")};
    if (p.user_calls && (call.CallingParty->State == "Dialing" || call.CallingParty->State == "Ring"))
        return {{}, Error::New(fmt::format("(actionCallSwitch) CallSwitch can't work on {} state",
                                           call.CallingParty->State))};

    if (auto err = ctx.model.call_switches.CheckRoom(user.Extension))
        return {{}, err.Wrap("actionCallSwitch")};

    // The mobile app dials in by itself; the request only prepares the call for it.
    if (via == "MobileDial") {
        Error err = ctx.model.call_switches.New(id, "MobileDial", user.Extension).Wrap("actionCallSwitch");
        PrepareSide(ctx, call, p, "MobileIax");
        return {{}, std::move(err)};
    }

    // Call 42 and extension 101 give the tail "42 <101>", so the ActionID below becomes
    // "Client-Request-KivoSwitch42 <101>".
    const std::string tail = id + " <" + user.Extension + ">";
    // The app over IAX2 is reached by the peer it registered.
    auto leg = via == "MobileIax"
                   ? Result(std::optional(DeviceLeg{"IAX2/" + client->IaxUsername, "KivoMobilePhone" + tail}))
                   : UserDeviceLeg(ctx, a, via, id);
    // The leg is settled before New runs, so a bad Via leaves no switch registered and no channel
    // hung up.
    if (leg.err) return {{}, leg.err.Wrap("actionCallSwitch")};
    if (!leg.value) return {{}, Error::New("(actionCallSwitch) Wrong Via")};

    ami::AmiAction originate;
    originate.Set("Channel", leg.value->channel)
        .Set("Callerid", leg.value->callerid)
        .Set("Action", "Originate")
        .Set("Exten", "wait")
        .Set("Priority", "1")
        .Set("Context", "OnHold")
        .Set("Async", "true")
        .Set("ActionID", "Client-Request-KivoSwitch" + tail);

    // A refused registration is reported, but the switch goes on.
    Error err = ctx.model.call_switches.New(id, via, user.Extension).Wrap("actionCallSwitch");
    PrepareSide(ctx, call, p, via);
    // Both halves can be filled at once: the originate beside the error from New.
    return {std::move(originate), std::move(err)};
}

}  // namespace quodex::actions
