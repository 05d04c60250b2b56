#pragma once
// The open WebSocket connections by owner id: ordinary clients and debug consoles. Owner ids
// ("p1", "p2", ...) count the connections accepted on both routes since the process started.
#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "activecalls/clients/client_connection.hpp"

namespace quodex::websocket {

class WebsocketMap {
  public:
    using Connections = std::map<std::string, clients::ConnectionPtr, std::less<>>;

    // The owner id of the next accepted connection.
    std::string NextOwner();

    void Insert(const std::string& owner, clients::ConnectionPtr conn);
    void InsertDebug(const std::string& owner, clients::ConnectionPtr conn);
    // Removes the owner from both maps.
    void Delete(std::string_view owner);
    bool Contains(std::string_view owner) const;

    // Runs `fn` with the maps under the read lock: registration and removal wait meanwhile.
    // `fn` must not wait on anything (connections only queue their frames).
    template <class Fn>
    void Read(Fn&& fn) const {
        std::shared_lock lock(mutex_);
        fn(conn_, connDebug_);
    }

  private:
    std::atomic<std::uint64_t> counter_{0};
    mutable std::shared_mutex mutex_;
    Connections conn_;
    Connections connDebug_;
};

}  // namespace quodex::websocket
