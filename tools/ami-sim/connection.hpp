#pragma once
// One accepted manager session: a reader thread that cuts the input into action blocks and hands them
// to the simulator, a writer thread that sends queued output in order, and, after a login that asks
// for it, a feeder thread that replays scenarios to this session alone.
//
// Everything the session sends goes through one ordered outbox, so an answer can never be cut into by
// a pushed event, and a message sent in slow pieces holds back whatever was queued after it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace amisim {

// The events a session asked for at its login.
struct EventChoice {
    bool events = true;
    bool system = true;                               // FullyBooted is sent
    std::optional<std::vector<std::string>> classes;  // lower case; none: every class
};

class Connection {
  public:
    // Handles one action block; returns false when the session must end after its answer is sent
    // (Logoff, refused login).
    using BlockHandler = std::function<bool(Connection&, std::string raw_block)>;
    // Told once, when the session stops being open.
    using ClosedHandler = std::function<void(Connection&)>;

    // Bounds what a replay may queue ahead of a client that reads slowly.
    static constexpr std::size_t kFeederOutboxLimit = 64;

    // Takes ownership of the connected socket `fd`; `greeting` is the first thing written.
    Connection(int fd, std::size_t id, std::string greeting, BlockHandler on_block, ClosedHandler on_closed);
    // Drops the session if it is still open and waits for its threads.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::size_t id() const { return id_; }

    // Queues bytes for the writer: `chunk` > 0 sends them in pieces of that size with `gap` between
    // them; `close_after` ends the session once they are out. False when the session is closing.
    bool Write(std::string data, std::size_t chunk = 0, std::chrono::milliseconds gap = {},
               bool close_after = false);
    // Queues the login answer and marks the session logged in in one step, so that nothing pushed
    // to logged-in sessions can overtake it. Pushed events are delivered as `events` says.
    // `logged_in` runs within that step: after the session takes events, before the answer can
    // leave (it must not take the simulator's lock).
    void LogIn(std::string answer, EventChoice events, const std::function<void()>& logged_in);
    bool LoggedIn() const;
    // Like Write, but only to a logged-in session and, for an event, only when it takes events;
    // with `by_class`, only when it takes every class the event's Privilege names.
    bool Push(std::string data, bool is_event, std::size_t chunk = 0, std::chrono::milliseconds gap = {},
              bool close_after = false, bool by_class = false);

    // Runs `feed` on a thread of its own (once per session).
    void StartFeeder(std::function<void(Connection&)> feed);
    // For the feeder: pause `d` (false as soon as the session closes); wait for room in the outbox.
    bool Pause(std::chrono::milliseconds d);
    bool WaitForRoom();

    // A hung exchange: the session stops (false) or resumes (true) reading what the client sends;
    // its output goes on.
    void SetReading(bool reading);

    // Closes the socket at once, dropping whatever is still queued.
    void Drop();
    bool Open() const;
    // All threads have ended; the object can be destroyed without waiting.
    bool Finished() const;

  private:
    struct Job {
        std::string data;
        std::size_t chunk = 0;
        std::chrono::milliseconds gap{0};
        bool close_after = false;
    };

    bool EnqueueLocked(Job job);
    void ReadLoop();
    void WriteLoop();
    bool SendAll(std::string_view bytes);
    void Shutdown();
    // Marks one of the two loops ended; true for the first, which is when the session closed.
    bool EndLocked(bool& loop_done);

    const int fd_;
    const std::size_t id_;
    BlockHandler on_block_;
    ClosedHandler on_closed_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> outbox_;
    bool closed_ = false;   // no more output is taken; the socket is or is being shut
    bool dropped_ = false;  // queued output is to be thrown away
    bool reader_done_ = false;
    bool writer_done_ = false;
    bool feeder_done_ = true;
    bool closed_reported_ = false;
    bool logged_in_ = false;
    EventChoice events_;
    bool reading_ = true;
    std::atomic<bool> shut_{false};

    std::thread reader_;
    std::thread writer_;
    std::thread feeder_;
};

}  // namespace amisim
