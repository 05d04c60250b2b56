#pragma once
// One tracked Asterisk channel: a map from key to a text, integer or time value. Records are
// shared by `CurrentChannels` and the segments that use them, so they live behind a
// std::shared_ptr and a change made through one holder is seen by all. Only touched under the
// model lock.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quodex::model {

using TimePoint = std::chrono::system_clock::time_point;

// Text first: a default-constructed value is the empty text.
using ChannelValue = std::variant<std::string, long long, TimePoint>;

class Channel {
  public:
    using Values = std::map<std::string, ChannelValue, std::less<>>;

    Channel() = default;
    Channel(std::initializer_list<Values::value_type> values) : values_(values) {}

    // The value when it is text; "" when the key is absent or holds another kind.
    std::string Get(std::string_view key) const;
    // The integer under key, when there is one.
    std::optional<long long> GetInt(std::string_view key) const;
    // The value of any kind; nullptr when absent.
    const ChannelValue* Value(std::string_view key) const;
    bool IsDefined(std::string_view key) const;

    void Set(std::string_view key, ChannelValue value);

    // The name under "Channel": a device channel, or the ";1" / ";2" half of a Local pair.
    bool IsChannel() const;
    bool IsLocal1() const;
    bool IsLocal2() const;

    // Raises the "update" change counter; a missing or non-integer counter counts as 0.
    void Inc();

    // JSON object, keys in ascending byte order; texts as strings, integers as numbers, times
    // as RFC 3339 with fractional seconds in the local offset. Also the form used in log lines
    // and error texts.
    std::string String() const;
    void AppendJSON(std::string& out) const;

    const Values& values() const { return values_; }

    // Deep equality: the same keys with the same values.
    friend bool operator==(const Channel& a, const Channel& b) = default;

  private:
    Values values_;
};

using ChannelPtr = std::shared_ptr<Channel>;

// Key set on the record of a channel that a Dial() created (Asterisk 12 and later tell it by a
// Linkedid other than the channel's own Uniqueid, and by a Newexten whose Application is "AppDial").
// Such a channel belongs to the call of the Dial event that names it, never to a call of its own.
inline constexpr std::string_view kDialledChannel = "AppDial";

// The same record, or records with exactly the same keys and values; two absent records are
// equal, an absent and a present one are not.
bool DeepEqual(const ChannelPtr& a, const ChannelPtr& b);

// The text under "Channel" of a record that may be absent ("" then).
std::string ChannelName(const ChannelPtr& ch);

// A channel name without the suffix in angle brackets that Asterisk appends during
// masquerades: everything before the first "<".
std::string RemoveZombie(std::string_view name);

// RFC 3339 with nanoseconds (trailing zeros dropped) in the local time offset, "Z" for UTC.
std::string FormatRFC3339Nano(TimePoint t);

// The default text of a value: texts as they are, integers in decimal, times as above.
std::string ValueText(const ChannelValue& v);

}  // namespace quodex::model
