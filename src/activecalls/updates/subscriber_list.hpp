#pragma once
// The queues that take one kind of update message. Subscribers append during start-up while
// producers may already run; nothing is ever removed. The list is published whole: a producer
// takes the current version and walks it without any lock, so it may wait on a full queue
// without holding up an append.
#include <memory>
#include <mutex>
#include <vector>

#include "activecalls/updates/update_queue.hpp"

namespace quodex::updates {

class SubscriberList {
  public:
    using Queues = std::vector<std::shared_ptr<UpdateQueue>>;

    SubscriberList() : queues_(std::make_shared<const Queues>()) {}
    SubscriberList(const SubscriberList&) = delete;
    SubscriberList& operator=(const SubscriberList&) = delete;

    void Append(std::shared_ptr<UpdateQueue> queue);
    // The list as it is now: before or after any append, never half-way.
    std::shared_ptr<const Queues> Load() const;

  private:
    mutable std::mutex mu_;
    std::shared_ptr<const Queues> queues_;
};

}  // namespace quodex::updates
