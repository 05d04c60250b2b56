#pragma once
// What the AMI event handlers of the call model work with. Start-up owns every piece and wires
// one HandlerContext; tests wire their own.
#include <functional>
#include <string>

namespace quodex::model {
struct CallModel;
}
namespace quodex::configs {
class Settings;
class UsersConfig;
}
namespace quodex::ami {
class AmiCommandQueue;
}
namespace quodex::updates {
class UpdatePublisher;
}
namespace quodex::cdr {
class CdrExecutor;
}

namespace quodex::events {

// The incoming-call push notification: called party's extension, calling party's extension, call ID.
using PushNotifier =
    std::function<void(const std::string& called_ext, const std::string& calling_ext, const std::string& call_id)>;

struct HandlerContext {
    model::CallModel& model;            // everything in it is touched under model.lock only
    const configs::UsersConfig& users;  // IsExten
    const configs::Settings& settings;  // flavour flags, CDR table name
    ami::AmiCommandQueue& commands;     // RunAMICommand
    updates::UpdatePublisher* updates;  // error/debug/feedback messages; null: nobody listens
    cdr::CdrExecutor& cdr;
    PushNotifier push;                  // empty: no mobile push registry
};

}  // namespace quodex::events
