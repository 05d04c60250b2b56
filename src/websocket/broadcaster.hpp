#pragma once
// The endpoint's two broadcast tasks: they drain the endpoint's update queues and hand each
// message, serialised once, to the connections that get its kind. Writing only queues a frame
// on a connection, so a client that stops reading never holds them up.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "activecalls/clients/client_connection.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "websocket/websocket_stats.hpp"

namespace quodex::websocket {

class WebsocketMap;

class Broadcaster {
  public:
    // `is_mobile` tells whether the client of an owner id is the mobile app.
    // `stats`, when given, counts the broadcasts and must outlive the broadcaster.
    Broadcaster(updates::EndpointQueues queues, const WebsocketMap& map,
                std::function<bool(std::string_view owner)> is_mobile, WebsocketStats* stats = nullptr);
    // Closes the queues and waits for both tasks.
    ~Broadcaster();
    Broadcaster(const Broadcaster&) = delete;
    Broadcaster& operator=(const Broadcaster&) = delete;

  private:
    // Frames `m` once (compressed too when one of them asked for it) and queues it on each.
    void Send(const updates::Message& m, const std::vector<const clients::ConnectionPtr*>& to);
    // The detailed call list, each second, to the mobile clients.
    void broadcastMessages();
    // Everything else: summaries to every connection, the other kinds to the debug consoles.
    void broadDebugcastMessages();

    updates::EndpointQueues queues_;
    const WebsocketMap& map_;
    std::function<bool(std::string_view)> is_mobile_;
    WebsocketStats* stats_;

    // Wakes the debug task when any of its queues takes a message.
    std::mutex wake_mu_;
    std::condition_variable wake_;
    bool pending_ = false;

    std::thread detailed_task_;
    std::thread debug_task_;
};

}  // namespace quodex::websocket
