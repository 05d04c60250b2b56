#pragma once
// The client-action executor: one worker thread that runs jobs one at a time in the order they
// were posted. Client actions take the model lock and may wait for room in the AMI command
// queue, so they never run on an I/O thread; a connection posts its next message only after
// its previous one ran, which keeps each connection's order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quodex::clients {

class ActionExecutor {
  public:
    ActionExecutor();
    // Runs the jobs already posted, then stops the worker.
    ~ActionExecutor();
    ActionExecutor(const ActionExecutor&) = delete;
    ActionExecutor& operator=(const ActionExecutor&) = delete;

    // Callable from any thread. Jobs posted after the executor began to stop are dropped.
    void Post(std::function<void()> job);

  private:
    void Run();

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace quodex::clients
