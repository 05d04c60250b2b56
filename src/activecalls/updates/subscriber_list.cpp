/*
 * Copy-on-write list: an append extends a copy of the current vector and swaps it in, so a
 * snapshot loaded earlier stays unchanged for its holder.
 */
#include "activecalls/updates/subscriber_list.hpp"

#include <utility>

namespace quodex::updates {

void SubscriberList::Append(std::shared_ptr<UpdateQueue> queue) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Queues>(*queues_);
    next->push_back(std::move(queue));
    queues_ = std::move(next);
}

std::shared_ptr<const SubscriberList::Queues> SubscriberList::Load() const {
    std::lock_guard lock(mu_);
    return queues_;
}

}  // namespace quodex::updates
