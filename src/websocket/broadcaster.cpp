/*
 * Moves messages from the endpoint's queues to its connections on two threads. The detailed queue
 * has a task of its own that waits in Pop; the other five share one that polls them and sleeps on
 * `wake_` when they have nothing. Both tasks collect pointers to connections and call Send inside
 * the same map_.Read callback. Shutdown closes the queues first and joins afterwards, so that the
 * tasks can see the end and return.
 */
#include "websocket/broadcaster.hpp"

#include <array>
#include <random>
#include <utility>

#include "websocket/shared_frame.hpp"
#include "websocket/websocket_map.hpp"
#include "websocket/websocket_session.hpp"

namespace quodex::websocket {
namespace {

// WebSocket sessions take the frame built once for all of them; any other kind of connection
// takes the message.
WebsocketSession* AsSession(const clients::ConnectionPtr& c) {
    return dynamic_cast<WebsocketSession*>(c.get());
}

}  // namespace

void Broadcaster::Send(const updates::Message& m, const std::vector<const clients::ConnectionPtr*>& to) {
    if (to.empty()) return;
    bool deflate = false;
    for (const auto* c : to)
        if (auto* s = AsSession(*c); s && s->deflate()) {
            deflate = true;
            break;
        }
    auto frame = SharedFrame::Make(m, deflate);
    // Counted per message, not per connection; a message with no takers returned above and is not
    // counted.
    if (stats_) {
        ++stats_->broadcasts;
        if (deflate) ++stats_->broadcasts_compressed;
    }
    for (const auto* c : to) {
        if (auto* s = AsSession(*c))
            s->WriteShared(frame);
        else
            (*c)->Write(m);
    }
}

Broadcaster::Broadcaster(updates::EndpointQueues queues, const WebsocketMap& map,
                         std::function<bool(std::string_view owner)> is_mobile, WebsocketStats* stats)
    : queues_(std::move(queues)), map_(map), is_mobile_(std::move(is_mobile)), stats_(stats) {
    // The flag is set under the lock, so a message that arrives between the debug task's last look
    // and its wait is not missed.
    auto wake = [this] {
        {
            std::lock_guard lock(wake_mu_);
            pending_ = true;
        }
        wake_.notify_one();
    };
    // The wakers are in place before the threads start. The detailed queue gets none because its
    // task waits in Pop.
    for (const auto& q : {queues_.ami, queues_.summary, queues_.feedback, queues_.error, queues_.client_action})
        q->SetWaker(wake);
    detailed_task_ = std::thread([this] { broadcastMessages(); });
    debug_task_ = std::thread([this] { broadDebugcastMessages(); });
}

Broadcaster::~Broadcaster() {
    for (const auto& q : {queues_.ami, queues_.summary, queues_.feedback, queues_.error, queues_.client_action,
                          queues_.detailed})
        q->Close();
    {
        std::lock_guard lock(wake_mu_);
        // Set here as well, so the debug task looks again and finds its queues closed whether or
        // not Close runs the waker.
        pending_ = true;
    }
    wake_.notify_one();
    detailed_task_.join();
    debug_task_.join();
}

void Broadcaster::broadcastMessages() {
    std::vector<const clients::ConnectionPtr*> to;
    while (auto m = queues_.detailed->Pop()) {
        map_.Read([&](const WebsocketMap::Connections& conn, const WebsocketMap::Connections&) {
            to.clear();
            for (const auto& [owner, c] : conn)
                if (is_mobile_(owner)) to.push_back(&c);
            Send(*m, to);
        });
    }
}

void Broadcaster::broadDebugcastMessages() {
    const std::array<updates::UpdateQueue*, 5> sources = {queues_.ami.get(), queues_.summary.get(),
                                                          queues_.feedback.get(), queues_.error.get(),
                                                          queues_.client_action.get()};
    std::minstd_rand pick(std::random_device{}());
    std::vector<const clients::ConnectionPtr*> to;
    for (;;) {
        {
            // Cleared before looking, so a message that arrives while we look wakes us again.
            std::lock_guard lock(wake_mu_);
            pending_ = false;
        }
        bool took = false;
        // Several ready queues: one of them at random, so no kind can starve the others.
        std::size_t first = pick() % sources.size();
        // Starts at `first` and wraps: 3 gives the order 3, 4, 0, 1, 2. It stops after one
        // message, so the next one gets a new random start.
        for (std::size_t i = 0; i < sources.size() && !took; ++i) {
            updates::UpdateQueue* q = sources[(first + i) % sources.size()];
            auto m = q->TryPop();
            if (!m) continue;
            took = true;
            bool summary = q == queues_.summary.get();
            map_.Read([&](const WebsocketMap::Connections& conn, const WebsocketMap::Connections& debug) {
                to.clear();
                if (summary)
                    for (const auto& [owner, c] : conn) to.push_back(&c);
                for (const auto& [owner, c] : debug) to.push_back(&c);
                Send(*m, to);
            });
        }
        if (took) continue;
        bool all_closed = true;
        // Closed alone is not enough: the queues must also be empty, so messages still queued at
        // shutdown are sent first.
        for (auto* q : sources) all_closed = all_closed && q->closed() && q->size() == 0;
        if (all_closed) return;
        std::unique_lock lock(wake_mu_);
        wake_.wait(lock, [this] { return pending_; });
    }
}

}  // namespace quodex::websocket
