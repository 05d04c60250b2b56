#pragma once
// A client's connection as the rest of the system sees it: whole text frames, written in the
// order they are handed over, never waiting for the client.
#include <memory>

#include "activecalls/updates/update_messages.hpp"

namespace quodex::clients {

class ClientConnection {
  public:
    virtual ~ClientConnection() = default;
    // Queues one text frame holding `frame`. Never waits; a connection that is gone or that
    // has stopped taking its frames drops it (and is closed), which callers need not check.
    virtual void Write(updates::Message frame) = 0;
};

using ConnectionPtr = std::shared_ptr<ClientConnection>;

}  // namespace quodex::clients
