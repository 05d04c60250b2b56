#include "activecalls/ami/command_queue.hpp"

#include "util/log.hpp"

namespace quodex::ami {

Error AmiCommandQueue::Push(std::string text) {
    std::unique_lock lock(mu_);
    Error err;
    if (closed_ || !accepting_) {
        err = Error::New("(RunAMICommand) no connection to the exchange: the action was not sent");
    } else if (texts_.size() >= capacity_) {
        err = Error::New("(RunAMICommand) the exchange is not taking actions: the action was not sent");
    } else {
        refusing_ = false;
        texts_.push_back(std::move(text));
        not_empty_.notify_one();
        return {};
    }
    ++refused_;
    bool first = !std::exchange(refusing_, true);
    lock.unlock();
    if (first) log::Line("ActiveCalls: " + err.text());
    return err;
}

void AmiCommandQueue::Accept() {
    std::lock_guard lock(mu_);
    accepting_ = true;
    refusing_ = false;
}

std::size_t AmiCommandQueue::Discard() {
    std::lock_guard lock(mu_);
    accepting_ = false;
    std::size_t n = texts_.size();
    texts_.clear();
    not_empty_.notify_all();
    return n;
}

std::optional<std::string> AmiCommandQueue::Pop(const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || stop.load() || !texts_.empty(); });
    if (closed_ || stop.load()) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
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
    return text;
}

std::size_t AmiCommandQueue::size() const {
    std::lock_guard lock(mu_);
    return texts_.size();
}

std::size_t AmiCommandQueue::refused() const {
    std::lock_guard lock(mu_);
    return refused_;
}

void AmiCommandQueue::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
}

}  // namespace quodex::ami
