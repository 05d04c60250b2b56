#pragma once
// The AMI command queue: action texts from any task to the writer of the current connection.
//
// Nobody ever waits for room: the dispatcher and the client actions queue while they hold the
// model lock, and the watchdog must keep ticking, so a queue that cannot take a text refuses it at
// once and the caller fails the action back. The queue belongs to one connection at a time: when
// a connection dies its texts are discarded and the queue refuses texts until the next connection
// takes over, so nothing meant for a dead link surprises a new one minutes later.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "activecalls/ami/ami_action.hpp"
#include "util/error.hpp"

namespace quodex::ami {

class AmiCommandQueue {
public:
    // Enough for any burst a message or a client action causes; a writer that drains less than
    // this is stuck behind an exchange that stopped reading.
    static constexpr std::size_t kCapacity = 1000;
    explicit AmiCommandQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // The only way to send an action. Never waits; false when the action was refused (see Push).
    // The answer, if any, arrives later on the reader and is routed by its ActionID.
    bool RunAMICommand(const AmiAction& action) { return !Push(action.String()); }
    // Queues a copy of `text` for the writer, or says why it cannot.
    Error Push(std::string_view text);

    // The link's side. Accept: a new connection's writer takes texts from now on. Discard: the
    // connection died; returns how many queued texts were dropped, and texts are refused until
    // the next Accept. A queue starts out accepting.
    void Accept();
    std::size_t Discard();

    // The writer's take: every queued text, one after the other in `out` (which is replaced, and
    // whose room the queue keeps for the next texts); how many texts that is, or 0 once `stop` is
    // set (checked whenever woken). One lock and one write per batch, and no text's memory passes
    // between the threads.
    std::size_t PopAll(std::string& out, const std::atomic<bool>& stop);
    // The same for the next text alone.
    std::optional<std::string> Pop(const std::atomic<bool>& stop);
    // Wakes every waiting writer so that it looks at its stop flag again.
    void Wake();

    // Wake-ups cost a system call each. The reader of the exchange's stream holds them while it
    // works through what one read brought: the texts that its pushes queue meanwhile reach the
    // writer with one wake-up at FlushWakes. Pushes from other threads wake the writer as usual,
    // and so does a push that fills half the queue. The holder must flush before it waits for
    // more input. Only the calling thread holds; a new holder replaces the previous one.
    void HoldWakes();
    // Wakes a sleeping writer if texts wait; the calling thread keeps holding.
    void FlushWakes();
    // Flushes, and the calling thread stops holding.
    void ReleaseWakes();
    // Wake-ups given to sleeping writers since the queue was made.
    std::size_t wakeups() const;

    std::optional<std::string> TryPop();
    std::optional<std::string> PopFor(std::chrono::milliseconds timeout);
    std::size_t size() const;
    // Texts refused since the queue was made.
    std::size_t refused() const;
    // Writers asleep in Pop or PopFor for want of a text.
    std::size_t waiting() const;

    // Releases every waiter for good; only used when the process or a test tears down.
    void Close();

private:
    // Waits until a text is queued, the queue closes or `stop` is set; false unless a text is there.
    bool WaitForText(std::unique_lock<std::mutex>& lock, const std::atomic<bool>& stop);
    std::string TakeFirst();

    // Room for queued texts that is kept from one batch to the next; a burst's larger buffer
    // is given back.
    static constexpr std::size_t kKeptRoom = 64 * 1024;

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable not_empty_;
    std::string texts_;                 // the queued texts, oldest first, one after the other
    std::vector<std::uint32_t> sizes_;  // their sizes
    bool accepting_ = true;
    bool closed_ = false;
    bool refusing_ = false;  // the last push was refused: log only the first of a run
    std::size_t refused_ = 0;
    std::size_t waiting_ = 0;  // see waiting(); a push wakes a writer only when there is one
    std::size_t wakeups_ = 0;
    std::thread::id holder_;  // the thread whose pushes hold their wake-ups; none by default
};

}  // namespace quodex::ami
