#pragma once
// Routes every received AMI message, under the model lock, to the handlers of the call model
// and the client registry, reports their errors, spots exchange reloads and forwards the message.
#include <mutex>
#include <string>
#include <string_view>

#include "activecalls/ami/event_targets.hpp"

namespace quodex::ami {

class AmiStruct;

class AmiDispatcher {
public:
    AmiDispatcher(std::mutex& model_lock, EventTargets targets)
        : model_lock_(model_lock), targets_(std::move(targets)) {}

    // Parses one framed message and dispatches it; a message without headers becomes an error update.
    void ProcessAmi(std::string_view text);
    // Handlers may add headers to the message (normalised event forms) before it is forwarded.
    void processAmi(AmiStruct& m);

    std::string last_reload_stamp() const;

private:
    // Steps after the login check for one message, the model lock held.
    void dispatchMessage(AmiStruct& m);
    void report(const Error& err);
    Error dispatchEvent(AmiStruct& m, bool& forward);
    Error dispatchResponse(const AmiStruct& m);
    void processCoreStatusUpdate(const AmiStruct& m);
    void sendError(const Error& err);

    std::mutex& model_lock_;
    EventTargets targets_;
    // Written only by the reader task under the model lock; read by tests.
    std::string last_reload_stamp_;
};

}  // namespace quodex::ami
