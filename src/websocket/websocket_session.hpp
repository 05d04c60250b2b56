#pragma once
// One WebSocket connection after its upgrade: reads whole messages one at a time when asked,
// and writes queued frames, one write in flight, from a bounded outbox of shared, already
// framed messages. A session whose outbox overflows is closed at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "activecalls/clients/client_connection.hpp"
#include "webserver/http_context.hpp"
#include "websocket/shared_frame.hpp"
#include "websocket/websocket_stats.hpp"

namespace quodex::websocket {

struct SessionLimits {
    std::size_t outbox_frames = 1024;              // frames waiting behind the one in flight
    std::size_t outbox_bytes = 8 * 1024 * 1024;    // their bytes
    std::size_t message_max = 64 * 1024;           // a bigger client message closes the connection
    std::chrono::seconds handshake_timeout{30};
    // Without any frame from the client for this long (pings are sent at half of it) the
    // connection is taken for dead and closed.
    std::chrono::seconds idle_timeout{120};
};

class WebsocketSession;

// The endpoint's side of a session. Calls come on the session's strand, one at a time.
class SessionHandler {
  public:
    virtual ~SessionHandler() = default;
    virtual void OnAccepted(const std::shared_ptr<WebsocketSession>& s) = 0;
    virtual void OnMessage(const std::shared_ptr<WebsocketSession>& s, std::string message) = 0;
    // Exactly once per session, when it has ended for whatever reason (also a failed handshake).
    virtual void OnClosed(const std::shared_ptr<WebsocketSession>& s) = 0;
};

class WebsocketSession : public clients::ClientConnection {
  public:
    // Takes the upgraded request's connection over and answers the handshake; OnAccepted follows.
    // `handler` must outlive the session.
    // `remote_ip` is the client's address as the HTTP server saw it.
    static std::shared_ptr<WebsocketSession> Accept(web::HttpContext::TakenStream taken, SessionHandler& handler,
                                                    const SessionLimits& limits, bool debug,
                                                    std::string remote_ip = {}, WebsocketStats* stats = nullptr);

    // What the upgrade request said.
    virtual const std::string& origin() const = 0;
    virtual const std::string& cookies() const = 0;  // every Cookie header, joined with "; "
    virtual const std::string& target() const = 0;   // the request URL as sent

    // Queues a frame built once for many sessions (compressed when this session agreed to it).
    virtual void WriteShared(std::shared_ptr<const SharedFrame> frame) = 0;
    // Whether the handshake agreed to permessage-deflate; fixed once OnAccepted is called.
    virtual bool deflate() const = 0;

    // Reads the next message; OnMessage or OnClosed follows. One read at a time.
    virtual void ReadNext() = 0;
    // Writes what is queued, then closes the connection; later frames are dropped.
    virtual void Close() = 0;

    // Set by the endpoint when the session is accepted, before anything else uses it.
    std::string owner;
    bool debug = false;     // a debug console; fixed before the handshake
    std::string remote_ip;  // fixed before the handshake
    // Set by the endpoint when the session has ended: work queued for it earlier finds out.
    std::atomic<bool> ended{false};
};

}  // namespace quodex::websocket
