/*
 * Moves the legs of a two-party call in and out of a conference room by queuing AMI commands, so
 * handlers return an empty action. actionConference finds the call, tells the user's own leg from
 * the far one, and then either joins a room or starts it. Both paths set the room variable first
 * and redirect afterwards. actionUnjoin bridges the legs directly unless the far one sits in a
 * ConfBridge room. In that case it marks both channel records and redirects, and
 * CompleteConfBridgeUnjoin finishes the work from those marks as the legs leave.
 */
#include "activecalls/actions/conference_actions.hpp"

#include <fmt/format.h>

#include "activecalls/actions/call_parties.hpp"
#include "activecalls/actions/complete_call_switch.hpp"
#include "activecalls/actions/hangup_channel.hpp"
#include "activecalls/actions/hold_actions.hpp"
#include "activecalls/actions/hold_channel.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "configs/settings.hpp"

namespace quodex::actions {

using clients::HandlerResult;

namespace {

bool Asterisk6(const clients::ActionContext& ctx) {
    return ctx.settings.flavour()->Asterisk6;
}

// The room a channel enters at Conference@Conference is its MEETME_ROOMNUM variable.
void SetRoom(clients::ActionContext& ctx, const std::string& channel, std::string_view room) {
    // An empty name means there is no such leg, so no Setvar is queued for it.
    if (channel.empty()) return;
    ami::AmiAction setvar;
    setvar.Set("Action", "Setvar")
        .Set("Channel", channel)
        .Set("Variable", "MEETME_ROOMNUM")
        .Set("Value", room);
    ctx.commands.RunAMICommand(setvar);
}

// Leaves ActionID unset: the callers first add the Extra headers for the own leg if it has a name,
// then their own ActionID.
ami::AmiAction RedirectToConference(const std::string& far_name) {
    ami::AmiAction redirect;
    redirect.Set("Action", "Redirect")
        .Set("Channel", far_name)
        .Set("Exten", "Conference")
        .Set("Priority", "1")
        .Set("Context", "Conference");
    return redirect;
}

// The own leg is not talking to far (or far waits on hold): it is released instead of joining.
bool OwnLegIdle(const model::ChannelPtr& far, const model::ChannelPtr& own) {
    return StateOf(own) != "Up" || StateOf(far) == "OnHold";
}

bool InConfBridge(const model::ChannelPtr& channel) {
    return channel && !channel->Get(kConfBridgeRoom).empty();
}

}  // namespace

// The room is the acting user's extension, so the same call leads to a different room depending on
// which party asks. A far segment already in that room is refused before anything is queued.
HandlerResult actionConference(clients::ActionContext& ctx, const clients::KivoAction& a) {
    auto found = ctx.model.calls.FindID(a.Get("Call"));
    if (!found.ok()) return {{}, found.err.Wrap("actionConference")};
    const model::KivoCall& call = found.value;
    if (!call.CallingParty || !call.CalledParty)
        return {{}, Error::New("(actionConference) both segments should be up")};

    const std::string& room = a.Userdata.Extension;
    CallParties p = PartiesOf(call, room);
    model::ChannelPtr far = ChannelOf(p.far);
    model::ChannelPtr own = ChannelOf(p.own);
    if (!far) return {{}, Error::New("(actionConference) unable to find a channel")};
    if (p.far->MeetmeRoom == room)
        return {{},
                Error::New(fmt::format("(actionConference) Call is already added to Conference {} ", room))};

    model::SegmentPtr admin = ctx.model.calls.ConferenceAdmin(room);
    model::ChannelPtr admin_channel = ChannelOf(admin);
    // Joining needs just one of these conditions. With own "Up", far "Up" and no admin channel
    // that is "Up", none holds and the room is started; if own is missing, far is taken in alone.
    bool join = (admin_channel && StateOf(admin_channel) == "Up") || !own || StateOf(own) != "Up" ||
                StateOf(far) == "OnHold";
    if (join) {
        (void)actionJoinConference(ctx, room, far, own);
    } else {
        (void)actionStartConference(ctx, room, far, own);
    }
    return {};
}

Error actionStartConference(clients::ActionContext& ctx, std::string_view room, const model::ChannelPtr& far,
                            const model::ChannelPtr& own) {
    const std::string far_name(model::ChannelName(far));
    const std::string own_name(model::ChannelName(own));
    // The room must be set before the Redirect is queued, because the channel needs it on arriving
    // at the Conference extension.
    SetRoom(ctx, far_name, room);
    SetRoom(ctx, own_name, room);

    if (Asterisk6(ctx)) {
        (void)actionRedirectChannel(ctx.commands, far, "Conference", "Conference");
        if (OwnLegIdle(far, own)) {
            (void)actionRedirectChannel(ctx.commands, own, "Conference", "Conference");
        } else {
            (void)actionHangupChannel(ctx.commands, own);
        }
        return {};
    }

    ami::AmiAction redirect = RedirectToConference(far_name);
    // Without a name for the own leg the Extra headers are left out and the Redirect moves far
    // alone.
    if (!own_name.empty()) {
        // The extension and the context share one name, so a single value picks the destination.
        // actionConference comes here with own "Up" and far not "OnHold", which gives
        // "Conference"; "Hangup" is for calls made with the legs in another state.
        const char* to = OwnLegIdle(far, own) ? "Hangup" : "Conference";
        redirect.Set("ExtraChannel", own_name)
            .Set("ExtraExten", to)
            .Set("ExtraPriority", "1")
            .Set("ExtraContext", to);
    }
    redirect.Set("ActionID", "Client-Request-StartConference");
    ctx.commands.RunAMICommand(redirect);
    return {};
}

Error actionJoinConference(clients::ActionContext& ctx, std::string_view room, const model::ChannelPtr& far,
                           const model::ChannelPtr& own) {
    const std::string far_name(model::ChannelName(far));
    SetRoom(ctx, far_name, room);

    // Two commands replace the single Redirect here, far first: hanging up own while far is still
    // bridged to it could end far's call as well.
    if (Asterisk6(ctx)) {
        (void)actionRedirectChannel(ctx.commands, far, "Conference", "Conference");
        (void)actionHangupChannel(ctx.commands, own);
        return {};
    }

    ami::AmiAction redirect = RedirectToConference(far_name);
    if (std::string own_name(model::ChannelName(own)); !own_name.empty()) {
        // The own leg goes to Hangup in the same Redirect, so far is moved and own released in one
        // step.
        redirect.Set("ExtraChannel", own_name)
            .Set("ExtraExten", "Hangup")
            .Set("ExtraPriority", "1")
            .Set("ExtraContext", "Hangup");
    }
    redirect.Set("ActionID", "Client-Request-JoinConference");
    ctx.commands.RunAMICommand(redirect);
    return {};
}

HandlerResult actionUnjoin(clients::ActionContext& ctx, const clients::KivoAction& a) {
    auto found = ctx.model.calls.FindID(a.Get("Call"));
    if (!found.ok()) return {{}, found.err.Wrap("actionUnjoin")};
    const model::KivoCall& call = found.value;
    if (!call.CallingParty || !call.CalledParty)
        return {{}, Error::New("(actionUnjoin) both segments should be up")};

    CallParties p = PartiesOf(call, a.Userdata.Extension);
    model::ChannelPtr far = ChannelOf(p.far);
    model::ChannelPtr own = ChannelOf(p.own);
    if (!far) return {{}, Error::New(std::string(kHoldNoChannel))};
    if (own && InConfBridge(far)) {
        // Out of the room first; the Bridge follows when both have left (CompleteConfBridgeUnjoin).
        far->SetText(kUnjoinOwnOf, model::ChannelName(own));
        // Each leg stores the other's name under a different key, so whichever leaves first can
        // find its partner and tell which role it has itself. The marks are set before the
        // Redirect is queued, so they are there when the leave is handled.
        own->SetText(kUnjoinFarOf, model::ChannelName(far));
        ami::AmiAction redirect = RedirectToHold(std::string(model::ChannelName(far)));
        // An own leg outside any ConfBridge room is not moved. The far leg's leave then finds its
        // partner already out and bridges the two at once.
        if (InConfBridge(own))
            redirect.Set("ExtraChannel", std::string(model::ChannelName(own)))
                .Set("ExtraExten", "hold")
                .Set("ExtraPriority", "1")
                .Set("ExtraContext", "OnHold");
        redirect.Set("ActionID", "Client-Request-UnjoinConference");
        ctx.commands.RunAMICommand(redirect);
        return {};
    }
    if (!own) {
        // The user's leg to this party is gone: the party leaves the room to wait on hold.
        (void)actionHoldChannel(ctx.commands, far);
    } else {
        // Both out of the room, talking directly again.
        (void)actionCompleteCallSwitch(ctx.commands, ctx.updates, Asterisk6(ctx), far, own);
    }
    return {};
}

// Works in two passes when both legs were in a room. Say far is "SIP/a" and own is "SIP/b": when
// far leaves first, its mark leads to "SIP/b", still in the room, so nothing is bridged and the
// marks stay. When own leaves, its mark leads to "SIP/a", now out, and the two are bridged. This
// relies on ConfBridgeRoom being emptied on a leg's record before its partner's leave is handled.
bool CompleteConfBridgeUnjoin(ami::AmiCommandQueue& q, ami::UpdateSink* debug,
                              const model::Channels& channels, const model::ChannelPtr& left) {
    if (!left) return false;
    std::string own_name(left->Get(kUnjoinOwnOf));
    std::string far_name(left->Get(kUnjoinFarOf));
    if (own_name.empty() && far_name.empty()) return false;
    auto partner = channels.FindChannel(own_name.empty() ? far_name : own_name);
    if (partner.ok() && InConfBridge(partner.value)) return true;  // the partner's leave completes it

    // The key found on the leaving leg decides its role: UnjoinOwnOf is on the far leg,
    // UnjoinFarOf on the user's. A partner that can't be found becomes null, and then no Bridge is
    // queued.
    model::ChannelPtr far = own_name.empty() ? (partner.ok() ? partner.value : nullptr) : left;
    model::ChannelPtr own = own_name.empty() ? left : (partner.ok() ? partner.value : nullptr);
    // Both marks are cleared on both legs, otherwise a later leave from some other room would be
    // taken for this unjoin.
    for (const auto& ch : {far, own}) {
        if (!ch) continue;
        ch->Set(kUnjoinOwnOf, std::string());
        ch->Set(kUnjoinFarOf, std::string());
    }
    // A leg that hung up meanwhile leaves the other one waiting on hold, as an unjoin without it would.
    if (far && own) (void)actionCompleteCallSwitch(q, debug, false, far, own);
    return true;
}

}  // namespace quodex::actions
