#pragma once
// What the update publisher reads from the live call model. Every call is made with the model
// lock held by the publisher, so an implementation reads its lists directly.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quodex::updates {

// One tracked channel as the summary's change check sees it.
struct ChannelMark {
    std::string id;                 // which channel (its name and unique id)
    std::optional<long long> update;  // its "update" counter; nullopt when missing or not an integer
    friend bool operator==(const ChannelMark&, const ChannelMark&) = default;
};

// One call as the summary's change check sees it: everything a client sees of it except the
// seconds since its answer, which grow on their own.
struct CallMark {
    std::shared_ptr<const void> keep;  // owns what text and id look at; one owner, one content
    std::string_view text;             // its JSON form before the answer seconds
    std::string_view id;               // its ID as stored (the JSON form may have escaped it)
    std::optional<long long> answer;   // the answer instant, when one is recorded
    friend bool operator==(const CallMark& a, const CallMark& b) {
        return a.answer == b.answer && (a.keep == b.keep || (a.text == b.text && a.id == b.id));
    }
};

// The call list as the summary's change check sees it: it differs from an earlier view exactly
// when a summary has news.
struct CallsViewMarks {
    bool allocated = false;  // the list is an array (a call was tracked once), not null
    std::vector<CallMark> calls;
    friend bool operator==(const CallsViewMarks&, const CallsViewMarks&) = default;
};

class ModelReader {
  public:
    virtual ~ModelReader() = default;
    // Every tracked channel, in the order of the channel list, written over `out` (its texts
    // are reused, so a tick allocates nothing once the list stops growing).
    virtual void ChannelUpdateCounters(std::vector<ChannelMark>& out) const = 0;
    // Appends the call list as JSON: "null" while no call has been tracked since start, "[...]"
    // afterwards.
    virtual void AppendCallsJson(std::string& out) const = 0;
    virtual CallsViewMarks CallsView() const = 0;

    std::string CallsJson() const {
        std::string out;
        AppendCallsJson(out);
        return out;
    }
};

}  // namespace quodex::updates
