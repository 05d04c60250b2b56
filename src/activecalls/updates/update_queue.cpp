/*
 * A mutex-guarded deque with two conditions: producers wait for room in Push, the consumer waits
 * for messages in Pop and PopFor. Append and TakeFront are the shared second half of each side;
 * both expect the mutex locked and release it before waking the other side. Closing stops the
 * intake but leaves queued messages to be drained.
 */
#include "activecalls/updates/update_queue.hpp"

#include <utility>

namespace quodex::updates {

bool UpdateQueue::Push(Message m) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || messages_.size() < kCapacity; });
    return Append(lock, std::move(m));
}

bool UpdateQueue::Offer(Message m) {
    std::unique_lock lock(mu_);
    // With 8 messages waiting Offer refuses, while Push may still fill places 9 and 10.
    if (messages_.size() >= kFullAt) return false;
    return Append(lock, std::move(m));
}

bool UpdateQueue::Append(std::unique_lock<std::mutex>& lock, Message m) {
    if (closed_) return false;
    messages_.push_back(std::move(m));
    // The copied pointer keeps the callback alive if SetWaker replaces it meanwhile, so an old
    // waker may still run shortly after its replacement.
    auto waker = waker_;
    lock.unlock();
    not_empty_.notify_one();
    if (waker) (*waker)();
    return true;
}

std::size_t UpdateQueue::size() const {
    std::lock_guard lock(mu_);
    return messages_.size();
}

std::optional<Message> UpdateQueue::Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !messages_.empty(); });
    return TakeFront(lock);
}

std::optional<Message> UpdateQueue::TryPop() {
    std::unique_lock lock(mu_);
    return TakeFront(lock);
}

std::optional<Message> UpdateQueue::PopFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !messages_.empty(); });
    return TakeFront(lock);
}

std::optional<Message> UpdateQueue::TakeFront(std::unique_lock<std::mutex>& lock) {
    if (messages_.empty()) return std::nullopt;
    Message m = std::move(messages_.front());
    messages_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return m;
}

void UpdateQueue::SetWaker(std::function<void()> waker) {
    auto shared = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
    std::lock_guard lock(mu_);
    waker_ = std::move(shared);
}

void UpdateQueue::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
}

bool UpdateQueue::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace quodex::updates
