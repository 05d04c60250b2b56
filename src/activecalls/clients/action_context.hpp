#pragma once
// What the client-action handlers work with. Start-up wires one; tests wire their own.
#include "activecalls/ami/ami_action.hpp"
#include "util/error.hpp"

namespace quodex::model {
struct CallModel;
}
namespace quodex::configs {
class Settings;
}
namespace quodex::ami {
class AmiCommandQueue;
}
namespace quodex::updates {
class UpdatePublisher;
}

namespace quodex::clients {

class KivoClients;

struct ActionContext {
    model::CallModel& model;            // handlers run with its lock held
    const configs::Settings& settings;  // flavour flags
    ami::AmiCommandQueue& commands;     // RunAMICommand
    updates::UpdatePublisher* updates;  // copies of actions, error and debug texts; null: nobody listens
    KivoClients& clients;
};

// What an AMI-producing handler gives back: an action to queue (none when it has no "Action"
// header) and an error to report. Both may be set.
struct HandlerResult {
    ami::AmiAction action;
    Error err;
};

}  // namespace quodex::clients
