#pragma once
// One tracked Asterisk channel: a map from key to a text, integer or time value. Records are
// shared by `CurrentChannels` and the segments that use them, so they live behind a
// std::shared_ptr and a change made through one holder is seen by all. Only touched under the
// model lock.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quodex::model {

using TimePoint = std::chrono::system_clock::time_point;

// Text first: a default-constructed value is the empty text.
using ChannelValue = std::variant<std::string, long long, TimePoint>;

class Channel;

// The keys every record has or that the event handling reads on nearly every event, named as
// they are spelt. The key registry numbers them first, in this order, so a lookup by one of them
// needs no search for its number. Any other key is asked for by its text.
enum class Key : std::uint32_t {
    Channel,
    state,
    update,
    Uniqueid,
    clidnum,
    clidname,
    // Set on the record of a channel that a Dial() created (Asterisk 12 and later tell it by a
    // Linkedid other than the channel's own Uniqueid, and by a Newexten whose Application is
    // "AppDial"). Such a channel belongs to the call of the Dial event that names it, never to a
    // call of its own.
    AppDial,
    Exten,
    callid,
    firstClidnum,
    firstClidname,
    starttime,
};
inline constexpr std::string_view kKeyTexts[] = {
    "Channel", "state", "update", "Uniqueid", "clidnum", "clidname",
    "AppDial", "Exten", "callid", "firstClidnum", "firstClidname", "starttime",
};
constexpr std::string_view KeyName(Key k) { return kKeyTexts[static_cast<std::uint32_t>(k)]; }

// A list that finds records by the text of some of their keys; the record tells it of every
// change of such a key, whoever makes the change (a Getvar answer may even rename a channel).
class ChannelIndexer {
  public:
    // `key` of `ch`, kept at `slot`, held `old_text` (its Get form) and now holds something else.
    virtual void KeyChanged(Channel& ch, std::uint32_t slot, std::string_view key,
                            std::string_view old_text) = 0;

  protected:
    ~ChannelIndexer() = default;
};

class Channel {
  public:
    // Keys are few and repeat in every record, so each record points at one shared copy.
    struct Entry {
        Entry(std::string_view k, ChannelValue v);
        Entry(const char* k, ChannelValue v) : Entry(std::string_view(k), std::move(v)) {}
        const std::string* key;
        ChannelValue value;
        friend bool operator==(const Entry& a, const Entry& b) { return *a.key == *b.key && a.value == b.value; }
    };
    using Values = std::vector<Entry>;  // ascending byte order of the keys

    Channel() = default;
    // Any order; a later repeat of a key replaces the earlier value.
    Channel(std::initializer_list<Entry> values);
    // A copy holds the same keys and values and belongs to no list.
    Channel(const Channel& other);
    Channel& operator=(const Channel& other);
    ~Channel();

    // The value when it is text; "" when the key is absent or holds another kind. The view is
    // valid until the record changes.
    std::string_view Get(std::string_view key) const;
    std::string_view Get(Key key) const;
    // The text under key; nullopt when the key is absent or holds another kind (where Get would
    // say "" either way).
    std::optional<std::string_view> Text(std::string_view key) const;
    std::optional<std::string_view> Text(Key key) const;
    // The integer under key, when there is one.
    std::optional<long long> GetInt(std::string_view key) const;
    // A copy of the value of any kind; nullopt when absent.
    std::optional<ChannelValue> Value(std::string_view key) const;
    bool IsDefined(std::string_view key) const;
    bool IsDefined(Key key) const;
    // Get("Channel"): the key every event's lookup reads, so it skips finding the key's number.
    std::string_view Name() const;

    void Set(std::string_view key, ChannelValue value);
    // Set(key, text) without making a std::string of the text first.
    void SetText(std::string_view key, std::string_view text);
    void Set(std::string_view key, const char* text) { SetText(key, text); }
    void Set(Key key, ChannelValue value);
    void SetText(Key key, std::string_view text);
    void Set(Key key, const char* text) { SetText(key, text); }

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

    // The keys and values in ascending byte order of the keys.
    Values values() const;

    // Deep equality: the same keys with the same values.
    friend bool operator==(const Channel& a, const Channel& b);

    // --- For the lists that index records (see ChannelIndexer). ---

    // Keys whose changes reach the indexers: "Channel" and "Uniqueid".
    static bool IsIndexedKey(std::string_view key) { return key == "Channel" || key == "Uniqueid"; }
    // `list` indexes this record and keeps it at `slot`; a record may be in several lists, or
    // several times in one.
    void Attach(ChannelIndexer* list, std::uint32_t slot);
    void Detach(const ChannelIndexer* list, std::uint32_t slot);
    void MoveSlot(const ChannelIndexer* list, std::uint32_t from, std::uint32_t to);
    // Segment lists index records by name without being attached; a rename of a record they
    // looked at moves NameEpoch() so that they rebuild.
    void MarkNameWatched() const { name_watched_ = true; }
    static std::uint64_t NameEpoch();
    // Moves whenever the text under "Channel" changes (not when it is set to the same text), so
    // that what was built from the name can tell whether it is still current without reading it.
    std::uint32_t NameVersion() const { return name_version_; }

  private:
    struct Owner {
        ChannelIndexer* list;
        std::uint32_t slot;
    };
    // Every key has a number, the same in all records (see channel.cpp); a lookup turns the asked
    // key into its number once.
    using KeyNumber = std::uint32_t;
    // A value to be written, and one value as the block holds it (see channel.cpp).
    struct Raw;
    struct Slot;

    // The value under the key numbered `key`; false when absent. `insert_at`, when given, is set
    // to where the key's value belongs then.
    bool Find(KeyNumber key, Slot& out, std::uint32_t* insert_at = nullptr) const;
    bool Find(std::string_view key, Slot& out) const;
    // Where the value after the one at `at`, whose key is narrow, starts.
    std::uint32_t Next(std::uint32_t at) const;
    // Where each value is, in ascending byte order of the keys.
    std::vector<Slot> SlotsByKeyText() const;
    // The text of the value under `key`; nullopt when absent or of another kind.
    std::optional<std::string_view> TextAt(KeyNumber key) const;
    // TextAt("Channel"), the key nearly every lookup reads.
    std::optional<std::string_view> NameText() const;
    // Sets the key numbered `number`, whose text is `key`, to `value`.
    void Put(KeyNumber number, std::string_view key, const Raw& value);
    // Rewrites the value at `s` (of key `key`) as `value`.
    void Rewrite(const Slot& s, KeyNumber key, const Raw& value);
    // The `old_len` bytes at `at` become `new_len` bytes (their content undefined): what follows
    // moves, and the block grows when it must.
    void Resize(std::uint32_t at, std::uint32_t old_len, std::uint32_t new_len);
    void CopyValues(const Channel& other);
    // The text under an indexed key (`is_name`: "Channel") changed from `old_text`: moves the name
    // version and epoch, and tells the lists.
    void IndexedTextChanged(std::string_view key, bool is_name, std::string_view old_text);
    // Tells every list that indexes this record that `key` held `old_text`.
    void Notify(std::string_view key, std::string_view old_text);

    // The values one after the other in ascending order of their keys' numbers (see channel.cpp),
    // so that a lookup compares numbers, never texts. `used_` of the `capacity_` bytes are in use.
    char* data_ = nullptr;
    std::uint32_t used_ = 0;
    std::uint32_t capacity_ = 0;
    // Bit n: the key numbered n is present, for the first kMaskedKeys numbers.
    static constexpr KeyNumber kMaskedKeys = 64;
    std::uint64_t small_keys_ = 0;
    // Nearly every record is in one list (`CurrentChannels`); further lists are the exception.
    Owner owner_{nullptr, 0};
    std::unique_ptr<std::vector<Owner>> more_owners_;
    std::uint32_t name_version_ = 0;
    mutable bool name_watched_ = false;
};

using ChannelPtr = std::shared_ptr<Channel>;

// The same record, or records with exactly the same keys and values; two absent records are
// equal, an absent and a present one are not.
bool DeepEqual(const ChannelPtr& a, const ChannelPtr& b);

// The text under "Channel" of a record that may be absent ("" then).
std::string_view ChannelName(const ChannelPtr& ch);

// A channel name without the suffix in angle brackets that Asterisk appends during
// masquerades: everything before the first "<".
std::string RemoveZombie(std::string_view name);

// RFC 3339 with nanoseconds (trailing zeros dropped) in the local time offset, "Z" for UTC.
std::string FormatRFC3339Nano(TimePoint t);

// The default text of a value: texts as they are, integers in decimal, times as above.
std::string ValueText(const ChannelValue& v);

}  // namespace quodex::model
