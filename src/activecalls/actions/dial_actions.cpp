/*
 * Handles dialling, dropping a call and cancelling a pending call switch. actionDial validates the
 * request, obtains the leg to the user's device, records a quick dial and hands back an Originate
 * that connects that device to the number. The other two look the call up by its ID and work out
 * which side the user is on. actionHangup queues its Hangups itself, while actionCancelCallSwitch
 * returns a single one as its result.
 */
#include "activecalls/actions/dial_actions.hpp"

#include <fmt/format.h>

#include "activecalls/actions/call_parties.hpp"
#include "activecalls/actions/device_leg.hpp"
#include "activecalls/actions/dial_input.hpp"
#include "activecalls/actions/hangup_channel.hpp"
#include "activecalls/clients/kivo_clients.hpp"
#include "activecalls/model/call_model.hpp"

namespace quodex::actions {

using clients::HandlerResult;

HandlerResult actionDial(clients::ActionContext& ctx, const clients::KivoAction& a) {
    const configs::UserData& user = a.Userdata;
    const std::string dial = a.Get("Dial");
    const std::string via = a.Get("Via");
    const std::string req = a.Get("ReqID");

    if (auto err = CheckDialNumber("number to dial", dial)) return {{}, err.Wrap("actionDial")};
    if (auto err = CheckRequestId(req)) return {{}, err.Wrap("actionDial")};

    // Success of this lookup is the refusal: it means a matching quick dial for this number and
    // extension is already there.
    if (ctx.model.quick_dials.FindDoubleClick(dial, user.Extension).ok())
        return {{}, Error::New("(actionDial) DoubleClick, an old QuickDial Action with the same number was found")};
    // Refusals that don't depend on the device come before UserDeviceLeg, because for a web phone
    // that call already records the request.
    if (auto err = ctx.model.quick_dials.CheckRoom(user.Extension)) return {{}, err.Wrap("actionDial")};

    // The caller-id name marks the new leg as this request's device leg.
    const std::string tail = req + " <" + user.Extension + ">";
    // Two different failures come back: an error for a refused number or device, and an empty
    // value for an unknown Via.
    auto leg = UserDeviceLeg(ctx, a, via, req);
    if (leg.err) return {{}, leg.err.Wrap("actionDial")};
    if (!leg.value) return {{}, Error::New("(actionDial) Wrong Via")};

    ami::AmiAction originate;
    originate.Set("Channel", leg.value->channel)
        .Set("Callerid", leg.value->callerid)
        .Set("Action", "Originate")
        .Set("Exten", dial)
        .Set("Priority", "1")
        .Set("Context", user.Context)
        .Set("Async", "true")
        .Set("Variable", "AMPUSER=" + user.Extension + ",REALCALLERIDNUM=" + user.Extension)
        .Set("ActionID", "Client-Request-KivoDial" + tail);

    // A repeated request id is reported, but the user asked to dial: the Originate still goes.
    Error err = ctx.model.quick_dials.New(req, user.Extension, via, dial).Wrap("actionDial");
    // Action and error can both be set here, so an error in the result does not mean there is
    // nothing to send.
    return {std::move(originate), std::move(err)};
}

HandlerResult actionHangup(clients::ActionContext& ctx, const clients::KivoAction& a) {
    auto found = ctx.model.calls.FindID(a.Get("Call"));
    if (!found.ok()) return {{}, found.err.Wrap("actionHangup")};
    const model::KivoCall& call = found.value;
    const std::string& ext = a.Userdata.Extension;
    const auto& calling = call.CallingParty;
    const auto& called = call.CalledParty;

    // Every client sees every call: only a party of the call may end it.
    if ((!calling || calling->Extension != ext) && (!called || called->Extension != ext))
        return {{}, Error::New(fmt::format("(actionHangup) {} is not a party of call {}", ext, call.ID))};

    auto& q = ctx.commands;
    // The special cases need both segments, and each returns early so that the general hang-up
    // below is not reached. If 201 called 305 and 201's segment is in room 201, just 305 is
    // dropped and 201 stays in its conference.
    if (calling && called) {
        // The owner of a conference room drops only the other participant.
        if (calling->Extension == ext && calling->Extension == calling->MeetmeRoom) {
            (void)actionHangupChannel(q, called);
            return {};
        }
        // The same rule when the room's owner is the called party.
        if (called->Extension == ext && called->MeetmeRoom == called->Extension) {
            (void)actionHangupChannel(q, calling);
            return {};
        }
        // A quick dial still ringing the user's own device: end the originated Local pair.
        if (calling->Extension == ext && calling->State == "Dialing" && called->Type == "QuickDial") {
            (void)actionHangupChannel(q, calling->local2);
            return {};
        }
    }
    (void)actionHangupChannel(q, calling);
    (void)actionHangupChannel(q, called);
    (void)actionHangupChannel(q, call.switch1);
    (void)actionHangupChannel(q, call.switch2);
    // The general case tries both parties and both pending switch legs. A segment that is null or
    // has no channel gives an error, which is dropped, so the remaining hang-ups still run.
    return {};
}

HandlerResult actionCancelCallSwitch(clients::ActionContext& ctx, const clients::KivoAction& a) {
    auto found = ctx.model.calls.FindID(a.Get("Call"));
    if (!found.ok()) return {{}, found.err.Wrap("actionCancelCallSwitch")};
    const model::KivoCall& call = found.value;
    if (!call.CallingParty || !call.CalledParty)
        return {{}, Error::New("(actionCancelCallSwitch) unable to find a channel")};

    CallParties p = PartiesOf(call, a.Userdata.Extension);
    // Each side has its own pending leg: switch1 for the caller, switch2 for the called party. If
    // the user is on both sides, switch1 wins.
    model::SegmentPtr pending = p.user_calls ? call.switch1 : p.user_called ? call.switch2 : nullptr;
    std::string name = ChannelNameOf(pending);
    if (name.empty()) return {{}, Error::New("(actionCancelCallSwitch) No Trying State")};

    ami::AmiAction hangup;
    // Names the pending leg alone, so the two parties' existing channels get no Hangup from here.
    hangup.Set("Action", "Hangup").Set("Channel", name).Set("ActionID", "Client-Request-Hangup-CancelCallSwitch");
    return {std::move(hangup), {}};
}

}  // namespace quodex::actions
