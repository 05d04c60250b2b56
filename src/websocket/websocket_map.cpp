/*
 * Hands out owner ids and guards both connection maps with one lock, exclusive for changes and
 * shared for lookups.
 */
#include "websocket/websocket_map.hpp"

#include <mutex>
#include <utility>

namespace quodex::websocket {

// The atomic increment gives simultaneous callers different ids without the lock.
std::string WebsocketMap::NextOwner() { return "p" + std::to_string(++counter_); }

void WebsocketMap::Insert(const std::string& owner, clients::ConnectionPtr conn) {
    std::unique_lock lock(mutex_);
    conn_[owner] = std::move(conn);
}

void WebsocketMap::InsertDebug(const std::string& owner, clients::ConnectionPtr conn) {
    std::unique_lock lock(mutex_);
    connDebug_[owner] = std::move(conn);
}

void WebsocketMap::Delete(std::string_view owner) {
    std::unique_lock lock(mutex_);
    // Finding first lets the string_view serve as key without a copy; an absent owner is simply
    // passed over.
    if (auto it = conn_.find(owner); it != conn_.end()) conn_.erase(it);
    if (auto it = connDebug_.find(owner); it != connDebug_.end()) connDebug_.erase(it);
}

// Looks among ordinary clients only: a debug console's id gives false.
bool WebsocketMap::Contains(std::string_view owner) const {
    std::shared_lock lock(mutex_);
    return conn_.find(owner) != conn_.end();
}

}  // namespace quodex::websocket
