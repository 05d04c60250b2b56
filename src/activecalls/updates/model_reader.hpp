#pragma once
// What the update publisher reads from the live call model. Every call is made with the model
// lock held by the publisher, so an implementation reads its lists directly.
#include <optional>
#include <string>
#include <vector>

namespace quodex::updates {

class ModelReader {
  public:
    virtual ~ModelReader() = default;
    // The "update" counter of every tracked channel, in the order of the channel list; nullopt
    // where the counter is missing or not an integer.
    virtual std::vector<std::optional<long long>> ChannelUpdateCounters() const = 0;
    // The call list as JSON: "null" while no call has been tracked since start, "[...]" afterwards.
    virtual std::string CallsJson() const = 0;
};

}  // namespace quodex::updates
