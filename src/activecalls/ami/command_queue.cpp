#include "activecalls/ami/command_queue.hpp"

namespace quodex::ami {

void AmiCommandQueue::Push(std::string text) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || texts_.size() < capacity_; });
    if (closed_) return;
    texts_.push_back(std::move(text));
    not_empty_.notify_one();
}

std::optional<std::string> AmiCommandQueue::Pop(const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || stop.load() || !texts_.empty(); });
    if (closed_ || stop.load()) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    not_full_.notify_one();
    return text;
}

void AmiCommandQueue::Wake() {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
}

std::optional<std::string> AmiCommandQueue::TryPop() { return PopFor(std::chrono::milliseconds(0)); }

std::optional<std::string> AmiCommandQueue::PopFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !texts_.empty(); })) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    not_full_.notify_one();
    return text;
}

std::size_t AmiCommandQueue::size() const {
    std::lock_guard lock(mu_);
    return texts_.size();
}

void AmiCommandQueue::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
}

}  // namespace quodex::ami
