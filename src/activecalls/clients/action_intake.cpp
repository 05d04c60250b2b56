#include "activecalls/clients/action_intake.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "activecalls/ami/command_queue.hpp"
#include "activecalls/clients/kivo_clients.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "util/log.hpp"

namespace quodex::clients {
namespace {

// Call-control requests this build does not carry out yet: the client learns that plainly
// instead of waiting for a call that never comes.
HandlerResult NotAvailable(std::string_view handler) {
    return {{}, Error::New(fmt::format("({}) this request is not available yet", handler))};
}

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

    if (name == "Dial") return NotAvailable("actionDial");
    if (name == "Drop") return NotAvailable("actionHangup");
    if (name == "CancelCallSwitch") return NotAvailable("actionCancelCallSwitch");
    if (name == "Hold") return NotAvailable("actionHold");
    if (name == "Transfer") return NotAvailable("actionTransfer");
    if (name == "BlindTransfer") return NotAvailable("actionBlindTransfer");
    if (name == "DTMF") return NotAvailable("actionDTMF");
    if (name == "CallSwitch") return NotAvailable("actionCallSwitch");
    if (name == "Conference" || name == "JoinConference") return NotAvailable("actionConference");
    if (name == "UnjoinConference") return NotAvailable("actionUnjoin");

    // "Answer", "ConferenceTest", "ConferenceWithPhone", "Set Extension" and every name not
    // listed above: accepted, nothing to do.
    return {};
}

}  // namespace quodex::clients
