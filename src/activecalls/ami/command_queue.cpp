/*
 * Queued texts lie back to back in one string, their lengths in a parallel vector, and both change
 * together under one mutex. Push appends or refuses at once, while the pops sleep on a condition
 * variable until a text is there. The waiting count tells a push whether anyone needs waking, and
 * the holding thread's wake-ups are put off until a flush. Discard shuts out pushes until Accept,
 * Close for good.
 */
#include "activecalls/ami/command_queue.hpp"

#include "util/log.hpp"

namespace quodex::ami {

Error AmiCommandQueue::Push(std::string_view text) {
    std::unique_lock lock(mu_);
    Error err;
    if (closed_ || !accepting_) {
        err = Error::New("(RunAMICommand) no connection to the exchange: the action was not sent");
    } else if (sizes_.size() >= capacity_) {
        err = Error::New("(RunAMICommand) the exchange is not taking actions: the action was not sent");
    } else {
        refusing_ = false;
        texts_.append(text);
        // Counted before the wake-up test, so with a capacity of 1000 the holder's pushes start
        // waking a sleeping writer at the 500th queued text.
        sizes_.push_back(static_cast<std::uint32_t>(text.size()));
        // A writer that is busy finds the text when it comes back; only one that sleeps needs
        // the wake-up (a system call), and it counts itself under the lock before it sleeps.
        // Woken after the unlock, it need not wait for the lock again.
        bool wake = waiting_ > 0 && (std::this_thread::get_id() != holder_ || 2 * sizes_.size() >= capacity_);
        if (wake) ++wakeups_;
        lock.unlock();
        if (wake) not_empty_.notify_one();
        return {};
    }
    ++refused_;
    // A successful push or Accept ends a run of refusals.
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
    std::size_t n = sizes_.size();
    texts_.clear();
    sizes_.clear();
    not_empty_.notify_all();
    return n;
}

// The caller holds the lock, which wait gives up during the sleep. Another writer may have taken
// the text, hence the loop. Close or stop wins over texts still queued.
bool AmiCommandQueue::WaitForText(std::unique_lock<std::mutex>& lock, const std::atomic<bool>& stop) {
    while (!closed_ && !stop.load() && sizes_.empty()) {
        ++waiting_;
        not_empty_.wait(lock);
        --waiting_;
    }
    return !closed_ && !stop.load();
}

// Needs the lock held and a text queued. With texts_ "abcde" and sizes_ {3, 2} it returns "abc"
// and leaves "de" and {2}.
std::string AmiCommandQueue::TakeFirst() {
    const std::size_t n = sizes_.front();
    std::string text = texts_.substr(0, n);
    texts_.erase(0, n);
    sizes_.erase(sizes_.begin());
    return text;
}

std::size_t AmiCommandQueue::PopAll(std::string& out, const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    if (!WaitForText(lock, stop)) return 0;
    const std::size_t n = sizes_.size();
    // The texts go out in the writer's buffer; the queue keeps the room of that buffer.
    out.clear();
    out.swap(texts_);
    // texts_ now owns the writer's old buffer; clear() would keep its memory, the swap with a
    // temporary frees it.
    if (texts_.capacity() > kKeptRoom) std::string().swap(texts_);
    sizes_.clear();
    return n;
}

std::optional<std::string> AmiCommandQueue::Pop(const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    if (!WaitForText(lock, stop)) return std::nullopt;
    return TakeFirst();
}

// The mutex does not guard the stop flag. Locking here keeps the notification from falling between
// a writer's check of the flag and its sleep.
void AmiCommandQueue::Wake() {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
}

void AmiCommandQueue::HoldWakes() {
    std::lock_guard lock(mu_);
    holder_ = std::this_thread::get_id();
}

void AmiCommandQueue::FlushWakes() {
    std::unique_lock lock(mu_);
    bool wake = waiting_ > 0 && !sizes_.empty();
    if (wake) ++wakeups_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
}

void AmiCommandQueue::ReleaseWakes() {
    {
        // The scope must end before FlushWakes, which locks the same non-recursive mutex.
        std::lock_guard lock(mu_);
        if (holder_ == std::this_thread::get_id()) holder_ = std::thread::id();
    }
    FlushWakes();
}

std::size_t AmiCommandQueue::wakeups() const {
    std::lock_guard lock(mu_);
    return wakeups_;
}

std::optional<std::string> AmiCommandQueue::TryPop() { return PopFor(std::chrono::milliseconds(0)); }

std::optional<std::string> AmiCommandQueue::PopFor(std::chrono::milliseconds timeout) {
    // A fixed deadline keeps wake-ups without a text from stretching the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (sizes_.empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ++waiting_;
        not_empty_.wait_until(lock, deadline);
        --waiting_;
    }
    return TakeFirst();
}

std::size_t AmiCommandQueue::size() const {
    std::lock_guard lock(mu_);
    return sizes_.size();
}

std::size_t AmiCommandQueue::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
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
