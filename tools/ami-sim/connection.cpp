/*
 * Runs one client session over a connected socket with a reader and a writer thread, plus a feeder
 * thread if one is started. The reader frames received bytes into blocks and passes them to
 * on_block_; whatever is to be sent becomes a Job in outbox_, which the writer alone sends. All
 * shared state sits under mu_, and one condition variable, cv_, serves the waits of all three
 * threads. Whichever of the two loops ends first reports the close, and the socket is closed only
 * after the threads have been joined.
 */
#include "connection.hpp"

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "wire.hpp"

namespace amisim {
namespace {

// Asterisk sends an event to a session only when the session asked for each of the event's
// classes (the Privilege line, "all" aside).
bool TakesClasses(const EventChoice& choice, std::string_view message) {
    if (!choice.classes) return true;
    auto at = message.find("\r\nPrivilege: ");
    if (at == std::string_view::npos) return true;
    // 13 is the length of "\r\nPrivilege: ". For "call,reporting,all" and a session that chose
    // only "call", the loop accepts "call", misses "reporting" and refuses the message.
    std::string_view rest = message.substr(at + 13);
    rest = rest.substr(0, rest.find("\r\n"));
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        if (name != "all" &&
            std::find(choice.classes->begin(), choice.classes->end(), name) == choice.classes->end())
            return false;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return true;
}

}  // namespace

Connection::Connection(int fd, std::size_t id, std::string greeting, BlockHandler on_block,
                       ClosedHandler on_closed)
    : fd_(fd), id_(id), on_block_(std::move(on_block)), on_closed_(std::move(on_closed)) {
    // Queued before the writer thread exists, so nothing can be sent ahead of the greeting.
    if (!greeting.empty()) outbox_.push_back({std::move(greeting)});
    // The threads start last, once every member is built; on_block_ may therefore run before the
    // constructor has returned.
    reader_ = std::thread([this] { ReadLoop(); });
    writer_ = std::thread([this] { WriteLoop(); });
}

Connection::~Connection() {
    // Drop wakes each thread from its wait or blocking socket call, so the joins can finish. The
    // destructor must not run on one of those threads, which would be joining itself.
    Drop();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    if (feeder_.joinable()) feeder_.join();
    ::close(fd_);
}

// The caller holds mu_. Once the reader has ended nothing new is accepted, but jobs queued
// earlier, such as the answer to a last action, are still sent.
bool Connection::EnqueueLocked(Job job) {
    if (closed_ || reader_done_) return false;
    outbox_.push_back(std::move(job));
    cv_.notify_all();
    return true;
}

bool Connection::Write(std::string data, std::size_t chunk, std::chrono::milliseconds gap, bool close_after) {
    std::lock_guard lock(mu_);
    return EnqueueLocked({std::move(data), chunk, gap, close_after});
}

void Connection::LogIn(std::string answer, EventChoice events, const std::function<void()>& logged_in) {
    std::lock_guard lock(mu_);
    if (EnqueueLocked({std::move(answer)})) {
        logged_in_ = true;
        events_ = std::move(events);
        // Runs with mu_ held, so the callback must not call this connection's locking methods.
        logged_in();
    }
}

bool Connection::LoggedIn() const {
    std::lock_guard lock(mu_);
    return logged_in_ && !closed_ && !reader_done_;
}

bool Connection::Push(std::string data, bool is_event, std::size_t chunk, std::chrono::milliseconds gap,
                      bool close_after, bool by_class) {
    std::lock_guard lock(mu_);
    if (!logged_in_ || (is_event && !events_.events)) return false;
    if (is_event && by_class && !TakesClasses(events_, data)) return false;
    return EnqueueLocked({std::move(data), chunk, gap, close_after});
}

void Connection::StartFeeder(std::function<void(Connection&)> feed) {
    std::lock_guard lock(mu_);
    // The thread object stays joinable after its function returns, so a second call does nothing
    // even when the first feed has finished.
    if (feeder_.joinable()) return;
    feeder_done_ = false;
    feeder_ = std::thread([this, feed = std::move(feed)] {
        feed(*this);
        std::lock_guard l(mu_);
        feeder_done_ = true;
    });
}

bool Connection::Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return closed_ || reader_done_; });
}

bool Connection::WaitForRoom() {
    std::unique_lock lock(mu_);
    // The limit binds only callers that wait here; Push and Write queue without looking at the
    // size.
    cv_.wait(lock, [this] { return closed_ || reader_done_ || outbox_.size() < kFeederOutboxLimit; });
    return !closed_ && !reader_done_;
}

void Connection::Drop() {
    {
        std::lock_guard lock(mu_);
        dropped_ = true;
        closed_ = true;
        // dropped_ stops a writer that is between pieces, and clearing the queue leaves it nothing
        // more to send.
        outbox_.clear();
        cv_.notify_all();
    }
    Shutdown();
}

bool Connection::Open() const {
    std::lock_guard lock(mu_);
    return !closed_ && !reader_done_;
}

bool Connection::Finished() const {
    std::lock_guard lock(mu_);
    return reader_done_ && writer_done_ && feeder_done_;
}

void Connection::Shutdown() {
    // Shutting the socket down (rather than closing it) wakes the reader blocked in recv while the
    // descriptor stays ours until the destructor, so it cannot be reused under a running thread.
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::SetReading(bool reading) {
    std::lock_guard lock(mu_);
    reading_ = reading;
    cv_.notify_all();
}

void Connection::ReadLoop() {
    ActionFramer framer;
    char buf[4096];
    bool reading = true;
    while (reading) {
        {
            std::unique_lock lock(mu_);
            // The flag is tested before each recv, so a change takes effect on the reader's next
            // round.
            cv_.wait(lock, [this] { return reading_ || closed_; });
            if (closed_) break;
        }
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        framer.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
        // One recv may complete several blocks. A false from the handler ends both loops, leaving
        // later blocks unhandled.
        while (reading) {
            auto block = framer.Next();
            if (!block) break;
            reading = on_block_(*this, std::move(*block));
        }
        if (framer.Overflowed()) break;
    }
    bool first;
    {
        std::lock_guard lock(mu_);
        first = EndLocked(reader_done_);
    }
    // Called without mu_, so the handler may use methods that lock it.
    if (first) on_closed_(*this);
}

bool Connection::EndLocked(bool& loop_done) {
    loop_done = true;
    cv_.notify_all();
    bool first = !closed_reported_;
    closed_reported_ = true;
    return first;
}

bool Connection::SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Connection::WriteLoop() {
    std::unique_lock lock(mu_);
    while (true) {
        cv_.wait(lock, [this] { return dropped_ || reader_done_ || !outbox_.empty(); });
        // When the reader has ended, the loop goes on until the queue is empty; only a drop
        // abandons queued jobs.
        if (dropped_ || outbox_.empty()) break;
        Job job = std::move(outbox_.front());
        outbox_.pop_front();
        cv_.notify_all();  // room for a waiting feeder

        bool ok = true;
        std::string_view rest = job.data;
        // With 10 bytes and chunk 4 the pieces are 4, 4 and 2, with two gaps; chunk 0 sends
        // everything in one piece.
        std::size_t chunk = job.chunk == 0 ? rest.size() : job.chunk;
        while (ok && !rest.empty()) {
            auto piece = rest.substr(0, chunk);
            rest.remove_prefix(piece.size());
            // send can block, so the lock is released for it; the job was moved out of the queue
            // and cannot be cleared meanwhile.
            lock.unlock();
            ok = SendAll(piece);
            lock.lock();
            if (ok && !rest.empty() && job.gap.count() > 0)
                ok = !cv_.wait_for(lock, job.gap, [this] { return dropped_; });
            if (dropped_) ok = false;
        }
        if (!ok || job.close_after) break;
    }
    // Set before the socket is shut, so new output is refused and a reader held by SetReading
    // wakes and ends.
    closed_ = true;
    outbox_.clear();
    bool first = EndLocked(writer_done_);
    lock.unlock();
    Shutdown();
    if (first) on_closed_(*this);
}

}  // namespace amisim
