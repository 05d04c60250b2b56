/*
 * Queues jobs under a mutex and runs them on one worker thread, which sleeps while the queue is
 * empty.
 */
#include "activecalls/clients/action_executor.hpp"

#include <utility>

namespace quodex::clients {

ActionExecutor::ActionExecutor() : worker_([this] { Run(); }) {}

ActionExecutor::~ActionExecutor() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    ready_.notify_one();
    worker_.join();
}

void ActionExecutor::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void ActionExecutor::Run() {
    std::unique_lock lock(mu_);
    for (;;) {
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Empty here means stopping, so jobs already queued run first.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Unlocked while the job runs, so that Post never waits for it, even from within the job.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace quodex::clients
