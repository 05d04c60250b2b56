/*
 * The thread sleeps on a condition variable until the due time or a stop, and runs the task with
 * the mutex released, so Stop can set its flag during a run.
 */
#include "activecalls/updates/ticker.hpp"

#include <utility>

namespace quodex::updates {

Ticker::Ticker(Clock::duration interval, std::function<void()> on_tick)
    : interval_(interval), on_tick_(std::move(on_tick)) {
    thread_ = std::thread([this] { Run(); });
}

Ticker::~Ticker() {
    Stop();
}

void Ticker::Stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Ticker::Clock::time_point Ticker::NextTick(Clock::time_point scheduled, Clock::time_point finished,
                                           Clock::duration interval) {
    Clock::time_point next = scheduled + interval;
    if (next > finished) return next;
    // Scheduled 0, interval 200, finished 650: next is 200, 450 / 200 gives 2 whole intervals, so
    // the result is 600, which runs at once; 200 and 400 are dropped.
    return next + ((finished - next) / interval) * interval;
}

void Ticker::Run() {
    Clock::time_point due = Clock::now() + interval_;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            if (cv_.wait_until(lock, due, [&] { return stop_; })) return;
        }
        on_tick_();
        due = NextTick(due, Clock::now(), interval_);
    }
}

}  // namespace quodex::updates
