/*
 * Carries out hold, transfer, blind transfer and DTMF on a call found by its ID, once both of its
 * segments are present. PartiesOf splits the call into the user's own side and the far side, and
 * the commands act mainly on the far one. Hold, and blind transfer outside Asterisk 6, return
 * their Redirect as the result, whereas the other commands are queued directly. Both kinds of
 * transfer also rewrite the shared call list so that it shows who talks to whom afterwards.
 */
#include "activecalls/actions/hold_actions.hpp"

#include <fmt/format.h>

#include <string>

#include "activecalls/actions/call_parties.hpp"
#include "activecalls/actions/complete_call_switch.hpp"
#include "activecalls/actions/dial_input.hpp"
#include "activecalls/actions/hangup_channel.hpp"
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

// Longer than any number a phone dials; more would only crowd the exchange's action queue.
constexpr std::size_t kMaxDtmfDigits = 32;

// The own channel goes to Hangup in the same Redirect that moves the far one.
void SetExtraHangup(ami::AmiAction& redirect, const std::string& own_name) {
    // Extension and context are both called "Hangup", and the caller must add this only when
    // own_name is not empty.
    redirect.Set("ExtraChannel", own_name)
        .Set("ExtraExten", "Hangup")
        .Set("ExtraPriority", "1")
        .Set("ExtraContext", "Hangup");
}

// Removes the call with this ID, wherever it stands in the list now.
void RemoveCall(model::KivoCalls& calls, const std::string& id) {
    // The index is looked up right before the delete because removing one call can shift the
    // others. With calls at 2 and 5, removing the first can leave the second at 4, so an index
    // kept from earlier could hit the wrong call.
    auto found = calls.FindID(id);
    if (found.ok()) (void)calls.Delete(found.index);
}

}  // namespace

HandlerResult actionHold(clients::ActionContext& ctx, const clients::KivoAction& a) {
    auto found = ctx.model.calls.FindID(a.Get("Call"));
    if (!found.ok()) return {{}, found.err.Wrap("actionHold")};
    const model::KivoCall& call = found.value;
    if (!call.CallingParty || !call.CalledParty)
        return {{}, Error::New("(actionHold) both segments should be up")};

    CallParties p = PartiesOf(call, a.Userdata.Extension);
    model::ChannelPtr own = ChannelOf(p.own);
    model::ChannelPtr far = ChannelOf(p.far);
    const bool asterisk6 = Asterisk6(ctx);
    // The flag has to belong to the user's own side: ast6WebOut counts when the user is the
    // caller, ast6WebIn when the user is called. The own leg then gets its own Hangup, since the
    // Redirect below leaves it out on Asterisk 6.
    if (asterisk6 && ((p.user_calls && call.ast6WebOut) || (p.user_called && call.ast6WebIn))) {
        if (ctx.updates != nullptr) ctx.updates->SendDebugMessage("(actionHold) CallSwitch Asterisk6: Reset");
        (void)actionHangupChannel(ctx.commands, own);
    }
    if (!far) return {{}, Error::New(std::string(kHoldNoChannel))};

    ami::AmiAction redirect = RedirectToHold(std::string(model::ChannelName(far)));
    // On other flavours the own leg is released by the same Redirect that puts far on hold.
    // Without a name for it, far is moved alone.
    if (std::string own_name(model::ChannelName(own)); !asterisk6 && !own_name.empty())
        SetExtraHangup(redirect, own_name);
    redirect.Set("ActionID", "Client-Request-Hold");
    return {std::move(redirect), {}};
}

HandlerResult actionTransfer(clients::ActionContext& ctx, const clients::KivoAction& a) {
    auto& calls = ctx.model.calls;
    auto first = calls.FindID(a.Get("Call1"));
    if (!first.ok()) return {{}, first.err.Wrap("actionTransfer")};
    if (!first.value.CallingParty || !first.value.CalledParty)
        return {{}, Error::New("(actionTransfer) Call1: both segments should be up")};
    auto second = calls.FindID(a.Get("Call2"));
    if (!second.ok()) return {{}, second.err.Wrap("actionTransfer")};
    if (!second.value.CallingParty || !second.value.CalledParty)
        return {{}, Error::New("(actionTransfer) Call2: both segments should be up")};

    const std::string& ext = a.Userdata.Extension;
    // The user's side is dropped from both calls. If 201 talks to 305 and to 410, seg1 is 305 and
    // seg2 is 410, whichever of them placed the call.
    model::SegmentPtr seg1 = PartiesOf(first.value, ext).far;
    model::SegmentPtr seg2 = PartiesOf(second.value, ext).far;
    // The Bridge is queued before the call list is changed, so an error here leaves both calls
    // listed as they were.
    if (auto err = actionCompleteCallSwitch(ctx.commands, ctx.updates, Asterisk6(ctx), seg1, seg2))
        return {{}, err.Wrap("actionTransfer")};

    // The two far parties now talk to each other: one call in place of the user's two.
    seg1->ReqID.clear();
    seg2->ReqID.clear();
    // Both old calls go before the new one is created, so the two segments are not listed in an
    // old and a new call at once.
    RemoveCall(calls, first.value.ID);
    RemoveCall(calls, second.value.ID);
    (void)calls.CreateNewCall(seg1, seg2);
    return {};
}

HandlerResult actionBlindTransfer(clients::ActionContext& ctx, const clients::KivoAction& a) {
    auto& calls = ctx.model.calls;
    auto found = calls.FindID(a.Get("Call"));
    if (!found.ok()) return {{}, found.err.Wrap("actionBlindTransfer")};
    const model::KivoCall& call = found.value;
    if (!call.CallingParty || !call.CalledParty)
        return {{}, Error::New("(actionBlindTransfer) both segments should be up")};

    CallParties p = PartiesOf(call, a.Userdata.Extension);
    model::ChannelPtr own = ChannelOf(p.own);
    model::ChannelPtr far = ChannelOf(p.far);
    if (!far) return {{}, Error::New("(actionBlindTransfer) unable to find a channel")};
    const std::string dial = a.Get("Dial");
    // The number is checked before any command is queued or the call list changed, so a refused
    // target leaves the call as it was.
    if (auto err = CheckDialNumber("transfer target", dial)) return {{}, err.Wrap("actionBlindTransfer")};
    const std::string& context = a.Userdata.Context;

    // Far is redirected before own is hung up, so that it has been sent on its way when its
    // partner goes. This branch returns without replacing the call in the list.
    if (Asterisk6(ctx)) {
        (void)actionRedirectChannel(ctx.commands, far, dial, context);
        (void)actionHangupChannel(ctx.commands, own);
        return {};
    }

    ami::AmiAction redirect;
    redirect.Set("Action", "Redirect")
        .Set("Channel", model::ChannelName(far))
        .Set("Exten", dial)
        .Set("Priority", "1")
        .Set("Context", context);
    // Own is released in the same step that moves far; the ActionID is set after it in either
    // case.
    if (std::string own_name(model::ChannelName(own)); !own_name.empty()) SetExtraHangup(redirect, own_name);
    redirect.Set("ActionID", "Client-Request-BlindTransfer");

    // The staying party now calls the dialled number.
    model::SegmentPtr target = ctx.model.segments.CreateExtenSegment(dial);
    // The far segment is reused in the new call, so its old request id is cleared first and does
    // not carry over.
    p.far->ReqID.clear();
    RemoveCall(calls, call.ID);
    (void)calls.CreateNewCall(p.far, target);
    return {std::move(redirect), {}};
}

HandlerResult actionDTMF(clients::ActionContext& ctx, const clients::KivoAction& a) {
    auto found = ctx.model.calls.FindID(a.Get("Call"));
    if (!found.ok()) return {{}, found.err.Wrap("actionDTMF")};
    const model::KivoCall& call = found.value;
    if (!call.CallingParty || !call.CalledParty)
        return {{}, Error::New("(actionDTMF) none of the segments are up")};
    model::ChannelPtr far = ChannelOf(PartiesOf(call, a.Userdata.Extension).far);
    if (!far) return {{}, Error::New("(actionDTMF) unable to find a channel")};

    // PlayDTMF plays only the first character of its Digit, so a sequence goes one action per
    // digit, in order. Line ends are dropped first: each would otherwise become a digit of its own.
    std::string digits = a.Get("Digit");
    // Done before the length check, so line ends don't count towards the limit: "12\r\n" becomes
    // two actions, "1" and "2". Input with nothing else in it queues no action and still succeeds.
    std::erase_if(digits, [](char c) { return c == '\r' || c == '\n'; });
    // One request must not flood the exchange's queue with actions.
    if (digits.size() > kMaxDtmfDigits)
        return {{}, Error::New(fmt::format("(actionDTMF) at most {} digits at a time", kMaxDtmfDigits))};
    const std::string far_name(model::ChannelName(far));
    for (char c : digits) {
        const std::string digit(1, c);
        ami::AmiAction play;
        play.Set("Action", "PlayDTMF")
            .Set("Channel", far_name)
            .Set("Digit", digit)
            .Set("ActionID", "Client-Request-PlayDTMF-" + digit);
        ctx.commands.RunAMICommand(play);
    }
    return {};
}

// Queues a Redirect for one channel with no Extra headers; a second leg needs a command of its
// own. An empty Error says that the command was queued, not that the exchange has moved the
// channel.
Error actionRedirectChannel(ami::AmiCommandQueue& q, const model::ChannelPtr& channel, std::string_view exten,
                            std::string_view context) {
    if (!channel) return Error::New("(actionRedirectChannel) unable to find a channel");
    ami::AmiAction redirect;
    redirect.Set("Action", "Redirect")
        .Set("Channel", model::ChannelName(channel))
        .Set("Exten", exten)
        .Set("Priority", "1")
        .Set("Context", context)
        .Set("ActionID", "Kivo-Redirect-Channel");
    q.RunAMICommand(redirect);
    return {};
}

}  // namespace quodex::actions
