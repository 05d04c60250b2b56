#pragma once
// What the update publisher reads from the live call model. Every call is made with the model
// lock held by the publisher, so an implementation reads its lists directly.
#include <optional>
#include <string>
#include <vector>

namespace quodex::updates {

// One tracked channel as the summary's change check sees it.
struct ChannelMark {
    std::string id;                 // which channel (its name and unique id)
    std::optional<long long> update;  // its "update" counter; nullopt when missing or not an integer
    friend bool operator==(const ChannelMark&, const ChannelMark&) = default;
};

class ModelReader {
  public:
    virtual ~ModelReader() = default;
    // Every tracked channel, in the order of the channel list.
    virtual std::vector<ChannelMark> ChannelUpdateCounters() const = 0;
    // The call list as JSON: "null" while no call has been tracked since start, "[...]" afterwards.
    virtual std::string CallsJson() const = 0;
    // Everything a client sees in the call list except what only the clock moves (the seconds
    // since an answer): it differs from an earlier view exactly when a summary has news.
    virtual std::string CallsView() const = 0;
};

}  // namespace quodex::updates
