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
#include "util/log.hpp"

namespace quodex::clients {
namespace {

HandlerResult ErrorOnly(Error err) { return {{}, std::move(err)}; }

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
    std::lock_guard lock(ctx_.model.lock);
    HandlerResult r = Dispatch(a);
    if (r.err) {
        log::Printf("ActiveCalls: (ProcessAction) {}", r.err.text());
        if (ctx_.updates != nullptr) ctx_.updates->SendErrorMessage(r.err);
    }
    if (!r.action.Get("Action").empty()) ctx_.commands.RunAMICommand(r.action);
}

HandlerResult ActionIntake::Dispatch(const KivoAction& a) {
    auto it = a.action.find(std::string_view("Action"));
    if (it == a.action.end()) return {};
    const std::string& name = it->second;

    if (name == "Connect") return ErrorOnly(ctx_.clients.NewClient(a));
    if (name == "Disconnect") return ErrorOnly(ctx_.clients.Delete(a));
    if (name == "SetIAXUserName") return ErrorOnly(ctx_.clients.actionSetIAXUserName(a));
    if (name == "SetWebPhoneUserName") return ErrorOnly(ctx_.clients.actionSetWebPhoneUserName(a));

    if (name == "Dial") return actions::actionDial(ctx_, a);
    if (name == "Drop") return actions::actionHangup(ctx_, a);
    if (name == "CancelCallSwitch") return actions::actionCancelCallSwitch(ctx_, a);
    if (name == "Hold") return actions::actionHold(ctx_, a);
    if (name == "Transfer") return actions::actionTransfer(ctx_, a);
    if (name == "BlindTransfer") return actions::actionBlindTransfer(ctx_, a);
    if (name == "DTMF") return actions::actionDTMF(ctx_, a);
    if (name == "CallSwitch") return actions::actionCallSwitch(ctx_, a);
    if (name == "Conference" || name == "JoinConference") return actions::actionConference(ctx_, a);
    if (name == "UnjoinConference") return actions::actionUnjoin(ctx_, a);

    // "Answer", "ConferenceTest", "ConferenceWithPhone", "Set Extension" and every name not
    // listed above: accepted, nothing to do.
    return {};
}

}  // namespace quodex::clients
