#pragma once
// Client requests from the WebSocket: parsed, copied to the debug consoles and carried out
// against the live call model, one at a time under the model lock.
#include <memory>
#include <string>
#include <string_view>

#include "activecalls/clients/action_context.hpp"
#include "activecalls/clients/kivo_action.hpp"

namespace quodex::clients {

class ActionIntake {
  public:
    // The pieces `ctx` refers to must outlive this object.
    explicit ActionIntake(const ActionContext& ctx) : ctx_(ctx) {}

    // Parses `message` and carries it out. A message that is not a JSON object of text values is
    // reported to the error subscribers and returned as the error; nothing else happens then.
    // Runs on the action executor, never on an I/O thread.
    Result<std::shared_ptr<const KivoAction>> NewAction(std::string owner, std::string_view message,
                                                        configs::UserData user, ConnectionPtr conn);

    // Takes the model lock, runs the handler the action names, reports its error and, after the
    // lock is released, queues the AMI actions it made and the one it returned (even alongside an
    // error). An action the link refuses is reported to the sender like a handler's error.
    void ProcessActions(const KivoAction& a);

  private:
    HandlerResult Dispatch(ActionContext& ctx, const KivoAction& a);
    void Report(const Error& err);

    ActionContext ctx_;
};

}  // namespace quodex::clients
