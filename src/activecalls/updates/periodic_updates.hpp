#pragma once
// The two tasks that publish the call list: the summary when a channel changed, the detailed list
// every time. They run until stopped; the publisher must outlive them.
#include <chrono>
#include <memory>

#include "activecalls/updates/ticker.hpp"

namespace quodex::updates {

class UpdatePublisher;

inline constexpr std::chrono::milliseconds kSummaryInterval{200};
inline constexpr std::chrono::milliseconds kDetailedInterval{1000};

std::unique_ptr<Ticker> StartSummaryMessages(UpdatePublisher& publisher,
                                             Ticker::Clock::duration interval = kSummaryInterval);
std::unique_ptr<Ticker> StartDetailedMessages(UpdatePublisher& publisher,
                                              Ticker::Clock::duration interval = kDetailedInterval);

}  // namespace quodex::updates
