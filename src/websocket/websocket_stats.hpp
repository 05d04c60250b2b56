#pragma once
// Counters of the WebSocket side, kept by the endpoint and read by whoever reports them.
#include <atomic>
#include <cstdint>

namespace quodex::websocket {

struct WebsocketStats {
    std::atomic<std::uint64_t> sessions_open{0};     // upgraded and not yet ended
    std::atomic<std::uint64_t> deflate_sessions{0};  // of those, with permessage-deflate
    std::atomic<std::uint64_t> frames_sent{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> closed_for_overflow{0};  // clients that stopped taking their frames
    std::atomic<std::uint64_t> closed_for_protocol{0};  // clients that sent what they may not
    std::atomic<std::uint64_t> broadcasts{0};           // messages framed once for many sessions
    std::atomic<std::uint64_t> broadcasts_compressed{0};
};

}  // namespace quodex::websocket
