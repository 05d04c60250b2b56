/*
 * Binds each of the publisher's two list-sending calls to a ticker running on its own thread; the
 * caller owns the returned ticker, and destroying it ends that task.
 */
#include "activecalls/updates/periodic_updates.hpp"

#include "activecalls/updates/update_publisher.hpp"

namespace quodex::updates {

std::unique_ptr<Ticker> StartSummaryMessages(UpdatePublisher& publisher, Ticker::Clock::duration interval) {
    return std::make_unique<Ticker>(interval, [&publisher] { publisher.SendSummaryMessage(); });
}

std::unique_ptr<Ticker> StartDetailedMessages(UpdatePublisher& publisher, Ticker::Clock::duration interval) {
    return std::make_unique<Ticker>(interval, [&publisher] { publisher.SendDetailedMessage(); });
}

}  // namespace quodex::updates
