#pragma once
// The AMI command queue: action texts from any task to the writer of the current connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "activecalls/ami/ami_action.hpp"

namespace quodex::ami {

class AmiCommandQueue {
public:
    static constexpr std::size_t kCapacity = 10;
    explicit AmiCommandQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // The only way to send an action. Waits while the queue is full; the answer, if any,
    // arrives later on the reader and is routed by its ActionID.
    void RunAMICommand(const AmiAction& action) { Push(action.String()); }
    void Push(std::string text);

    // The writer's take: the next text, or nothing once `stop` is set (checked whenever woken).
    std::optional<std::string> Pop(const std::atomic<bool>& stop);
    // Wakes every waiting writer so that it looks at its stop flag again.
    void Wake();

    std::optional<std::string> TryPop();
    std::optional<std::string> PopFor(std::chrono::milliseconds timeout);
    std::size_t size() const;

    // Releases every waiter for good; only used when the process or a test tears down.
    void Close();

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<std::string> texts_;
    bool closed_ = false;
};

}  // namespace quodex::ami
