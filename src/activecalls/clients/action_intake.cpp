#include "activecalls/clients/action_intake.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "activecalls/actions/call_switch_action.hpp"
#include "activecalls/actions/conference_actions.hpp"
#include "activecalls/actions/dial_actions.hpp"
#include "activecalls/actions/hold_actions.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/clients/kivo_clients.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "metrics/metrics.hpp"
#include "util/log.hpp"

namespace quodex::clients {
namespace {

HandlerResult ErrorOnly(Error err) { return {{}, std::move(err)}; }

// The names clients send are theirs to choose; only those this server acts on get a series of
// their own in the metrics.
std::string_view ActionName(const KivoAction& a) {
    static constexpr std::string_view kKnown[] = {
        "Connect", "Disconnect", "SetIAXUserName", "SetWebPhoneUserName", "Dial", "Drop", "CancelCallSwitch", "Hold",
        "Transfer", "BlindTransfer", "DTMF", "CallSwitch", "Conference", "JoinConference", "UnjoinConference"};
    auto it = a.action.find(std::string_view("Action"));
    if (it == a.action.end()) return "(none)";
    for (auto known : kKnown)
        if (it->second == known) return known;
    return "other";
}

}  // namespace

Result<std::shared_ptr<const KivoAction>> ActionIntake::NewAction(std::string owner, std::string_view message,
                                                                  configs::UserData user, ConnectionPtr conn) {
    auto parsed = ParseAction(message);
    if (!parsed.ok()) {
        auto err = Error::New(fmt::format("(NewAction) failed to parse Action. {}", parsed.err.text()));
        if (ctx_.updates != nullptr) ctx_.updates->SendErrorMessage(err);
        return err;
    }
    auto a = std::make_shared<KivoAction>();
    a->action = std::move(parsed.value);
    a->Userdata = std::move(user);
    a->conn = std::move(conn);
    a->owner = std::move(owner);
    if (ctx_.updates != nullptr)
        ctx_.updates->SendActionMessage(std::make_shared<const std::string>(a->MaskedString()));
    ProcessActions(*a);
    return std::shared_ptr<const KivoAction>(std::move(a));
}

void ActionIntake::ProcessActions(const KivoAction& a) {
    // The handler's AMI actions are collected under the model lock and handed to the link only
    // after it is released: whatever the link does, the model is never held up by it.
    ami::AmiCommandQueue batch;
    HandlerResult r;
    {
        std::lock_guard lock(ctx_.model.lock);
        ActionContext local{ctx_.model, ctx_.settings, batch, ctx_.updates, ctx_.clients};
        r = Dispatch(local, a);
    }
    bool failed = static_cast<bool>(r.err);
    if (r.err) Report(r.err);
    if (!r.action.Get("Action").empty()) batch.RunAMICommand(r.action);
    while (auto text = batch.TryPop()) {
        if (auto err = ctx_.commands.Push(*text)) {
            Report(err);
            failed = true;
            break;  // the rest of a request is no use without its first part
        }
    }
    metrics::Process().ClientAction(ActionName(a), !failed);
}

void ActionIntake::Report(const Error& err) {
    log::Warn(fmt::format("ActiveCalls: (ProcessAction) {}", err.text()));
    if (ctx_.updates != nullptr) ctx_.updates->SendErrorMessage(err);
}

HandlerResult ActionIntake::Dispatch(ActionContext& ctx, const KivoAction& a) {
    auto it = a.action.find(std::string_view("Action"));
    if (it == a.action.end()) return {};
    const std::string& name = it->second;

    if (name == "Connect") return ErrorOnly(ctx.clients.NewClient(a));
    if (name == "Disconnect") return ErrorOnly(ctx.clients.Delete(a));
    if (name == "SetIAXUserName") return ErrorOnly(ctx.clients.actionSetIAXUserName(a));
    if (name == "SetWebPhoneUserName") return ErrorOnly(ctx.clients.actionSetWebPhoneUserName(a));

    if (name == "Dial") return actions::actionDial(ctx, a);
    if (name == "Drop") return actions::actionHangup(ctx, a);
    if (name == "CancelCallSwitch") return actions::actionCancelCallSwitch(ctx, a);
    if (name == "Hold") return actions::actionHold(ctx, a);
    if (name == "Transfer") return actions::actionTransfer(ctx, a);
    if (name == "BlindTransfer") return actions::actionBlindTransfer(ctx, a);
    if (name == "DTMF") return actions::actionDTMF(ctx, a);
    if (name == "CallSwitch") return actions::actionCallSwitch(ctx, a);
    if (name == "Conference" || name == "JoinConference") return actions::actionConference(ctx, a);
    if (name == "UnjoinConference") return actions::actionUnjoin(ctx, a);

    // "Answer", "ConferenceTest", "ConferenceWithPhone", "Set Extension" and every name not
    // listed above: accepted, nothing to do.
    return {};
}

}  // namespace quodex::clients
