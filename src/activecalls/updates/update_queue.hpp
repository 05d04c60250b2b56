#pragma once
// One subscriber queue of update messages: many producers, one consumer, bounded.
// Producers of kinds without a full rule wait for room (Push); the others give up early (Offer),
// well before the queue is really full, so that a waiting producer never has to wait long for one
// that only wanted to drop.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "activecalls/updates/update_messages.hpp"

namespace quodex::updates {

class UpdateQueue {
  public:
    static constexpr std::size_t kCapacity = 10;
    // The waiting count from which a queue with a full rule takes no more.
    static constexpr std::size_t kFullAt = 8;

    UpdateQueue() = default;
    UpdateQueue(const UpdateQueue&) = delete;
    UpdateQueue& operator=(const UpdateQueue&) = delete;

    // Waits until fewer than kCapacity messages wait, then appends. False (message discarded)
    // when the queue is or gets closed.
    bool Push(Message m);
    // Appends only when fewer than kFullAt messages wait; never waits. The check and the append
    // are one step, so concurrent producers cannot overshoot the mark together.
    bool Offer(Message m);

    std::size_t size() const;
    bool Full() const { return size() >= kFullAt; }

    // The consumer's side. Pop waits for a message; it gives nothing only once the queue is closed
    // and drained.
    std::optional<Message> Pop();
    std::optional<Message> TryPop();
    std::optional<Message> PopFor(std::chrono::milliseconds timeout);

    // Called after every accepted message, outside the queue's lock, so that one consumer can wait
    // on several queues (or post to its event loop). May be set at any time; messages accepted
    // before it was set are simply waiting in the queue.
    void SetWaker(std::function<void()> waker);

    // Releases every waiting producer and consumer for good and refuses further messages; for
    // tear-down and tests.
    void Close();
    bool closed() const;

  private:
    bool Append(std::unique_lock<std::mutex>& lock, Message m);
    std::optional<Message> TakeFront(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mu_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<Message> messages_;
    std::shared_ptr<const std::function<void()>> waker_;
    bool closed_ = false;
};

}  // namespace quodex::updates
