#pragma once
// A periodic task on a thread of its own: the work it runs may wait on the model lock or on a
// full queue, which no I/O thread may do. A run that overruns the interval leaves at most one tick
// waiting (it runs at once); the other missed ticks are dropped, and the ticks keep their phase.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quodex::updates {

class Ticker {
  public:
    using Clock = std::chrono::steady_clock;

    // The first tick comes one interval after construction; `interval` must be positive.
    Ticker(Clock::duration interval, std::function<void()> on_tick);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // No tick starts after Stop returns; a run in progress is waited for, so whatever it waits on
    // must be released first (close the queues). Idempotent; not to be called from a tick.
    void Stop();

    // When the tick after the one scheduled for `scheduled` is due, the run of that tick having
    // ended at `finished`: the next tick on the grid, or, when that has passed, the latest tick of
    // the grid not after `finished` (the one that waits; those before it are dropped).
    static Clock::time_point NextTick(Clock::time_point scheduled, Clock::time_point finished,
                                      Clock::duration interval);

  private:
    void Run();

    const Clock::duration interval_;
    const std::function<void()> on_tick_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quodex::updates
