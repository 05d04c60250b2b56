#pragma once
// The WebSocket endpoint: "/socket" for browsers and the mobile app, "/socketdebug" for debug
// consoles. It logs connections in with the portal's session, hands their messages to the
// client-action intake and broadcasts the update messages to them.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "activecalls/updates/update_publisher.hpp"
#include "configs/user_data.hpp"
#include "webserver/router.hpp"
#include "websocket/broadcaster.hpp"
#include "websocket/websocket_map.hpp"
#include "websocket/websocket_session.hpp"
#include "websocket/websocket_stats.hpp"

namespace quodex::configs {
class Settings;
}
namespace quodex::clients {
class ActionIntake;
class ActionExecutor;
class KivoClients;
}  // namespace quodex::clients
namespace quodex::web {
class RequestUsers;
}

namespace quodex::websocket {

struct EndpointParts {
    const configs::Settings& settings;  // Debug of section "WebSocket", read at each use
    updates::UpdatePublisher& publisher;
    clients::ActionIntake& intake;
    clients::ActionExecutor& executor;  // every action and registry change runs there
    const clients::KivoClients& clients;
    const web::RequestUsers& users;
    // Runs a job that may wait on a child process (an Elastix sign-on lookup).
    std::function<void(std::function<void()>)> run_blocking;
    SessionLimits limits;
};

class WebsocketEndpoint final : private SessionHandler {
  public:
    // Everything in `parts` must outlive the endpoint and its sessions.
    explicit WebsocketEndpoint(EndpointParts parts);
    ~WebsocketEndpoint() override;
    WebsocketEndpoint(const WebsocketEndpoint&) = delete;
    WebsocketEndpoint& operator=(const WebsocketEndpoint&) = delete;

    // Subscribes the endpoint's queues with the switches read now, starts the broadcast tasks and
    // serves the two routes. Once.
    void Start(web::Router& router);

    const WebsocketMap& connections() const { return map_; }
    const WebsocketStats& stats() const { return stats_; }

  private:
    web::HttpHandler UpgradeHandler(bool debug);

    void OnAccepted(const std::shared_ptr<WebsocketSession>& s) override;
    void OnMessage(const std::shared_ptr<WebsocketSession>& s, std::string message) override;
    void OnClosed(const std::shared_ptr<WebsocketSession>& s) override;

    // The user of the session's login, looked up afresh; `then` runs on whatever thread did it.
    void WithUser(const std::shared_ptr<WebsocketSession>& s, std::function<void(Result<configs::UserData>)> then);
    // Without a user (an administrator's console) no client is set up for the connection.
    void Register(const std::shared_ptr<WebsocketSession>& s, const std::optional<configs::UserData>& user);
    // Whether logged-in users at this address may open debug consoles.
    bool ConsoleAddress(const std::string& ip) const;
    bool Debugging() const;

    EndpointParts parts_;
    WebsocketStats stats_;
    WebsocketMap map_;
    std::unique_ptr<Broadcaster> broadcaster_;
};

}  // namespace quodex::websocket
