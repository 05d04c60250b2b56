#pragma once
// One leg of a call as the users see it. Segments are shared by the segment list and every call
// that uses them (std::shared_ptr), so a change made through a call is seen everywhere. Only
// touched under the model lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <string>
#include <string_view>

#include "activecalls/model/channel.hpp"
#include "activecalls/model/packed_value.hpp"

namespace quodex::model {

// Caller-id name prefixes that the server gives to the channels it originates, each followed by
// the id of the client request.
inline constexpr std::string_view kMarkerMobilePhone = "KivoMobilePhone";
inline constexpr std::string_view kMarkerWebPhone = "KivoWebPhone";
inline constexpr std::string_view kMarkerIPPhone = "KivoIPPhone";

// The answer time of a segment that has not been answered (the Unix epoch).
inline constexpr TimePoint kNotAnswered{};

// A text that counts its real changes (an assignment of the same value is none). The call list
// keeps each call's rendered JSON and asks the counts whether it is still current, so every way
// of changing the text must count: assignment and clear() are the only mutators. 24 bytes: the
// count lives in the spare bytes of the packed text.
class CountedText {
  public:
    CountedText() = default;
    explicit CountedText(std::string_view v) : value_(PackedValue::Text(v)) {}
    CountedText(const char* v) : CountedText(std::string_view(v)) {}
    CountedText(const CountedText& other) : value_(other.value_.Clone()) {}
    CountedText(CountedText&& other) noexcept : value_(other.value_) { other.value_ = PackedValue(); }
    ~CountedText() { value_.Free(); }

    CountedText& operator=(const CountedText& v) { return *this = v.view(); }
    CountedText& operator=(std::string_view v) {
        if (view() != v) {
            value_.AssignText(v);
            ++value_.extra;
        }
        return *this;
    }
    CountedText& operator=(const std::string& v) { return *this = std::string_view(v); }
    CountedText& operator=(const char* v) { return *this = std::string_view(v); }
    void clear() { *this = std::string_view(); }

    operator std::string_view() const { return value_.text(); }
    std::string_view view() const { return value_.text(); }
    std::string str() const { return std::string(value_.text()); }
    bool empty() const { return view().empty(); }
    std::size_t size() const { return view().size(); }
    const char* data() const { return view().data(); }

    // How often the value changed; wraps around, so only "differs from a remembered count" means
    // anything.
    std::uint32_t changes() const { return value_.extra; }

    friend bool operator==(const CountedText& a, const CountedText& b) { return a.view() == b.view(); }
    friend bool operator==(const CountedText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const CountedText& a, const char* b) { return a.view() == b; }
    friend bool operator==(const CountedText& a, const std::string& b) { return a.view() == b; }
    friend std::string operator+(const CountedText& a, std::string_view b) {
        return std::string(a.view()).append(b);
    }
    friend std::string operator+(std::string_view a, const CountedText& b) {
        return std::string(a).append(b.view());
    }
    friend std::ostream& operator<<(std::ostream& os, const CountedText& t) { return os << t.view(); }

  private:
    PackedValue value_;  // always a text
};

// A counted text that most legs never set (conference room and member number, a pending switch's
// device, a client request's id): a pointer's room until it first holds a text, then a counted
// text of its own. Reads and counts exactly as CountedText does; an unset one reads as "" with
// no changes.
class RareText {
  public:
    RareText() = default;
    explicit RareText(std::string_view v) {
        if (!v.empty()) text_ = std::make_unique<CountedText>(v);
    }
    RareText(const char* v) : RareText(std::string_view(v)) {}
    RareText(const RareText& other)
        : text_(other.text_ ? std::make_unique<CountedText>(*other.text_) : nullptr) {}
    RareText(RareText&& other) noexcept = default;
    ~RareText() = default;

    // As with CountedText, an assignment is a write of the value (moves included), so that it
    // counts when the value changes.
    RareText& operator=(const RareText& v) { return *this = v.view(); }
    RareText& operator=(std::string_view v) {
        if (!text_) {
            if (v.empty()) return *this;
            text_ = std::make_unique<CountedText>();
        }
        *text_ = v;
        return *this;
    }
    RareText& operator=(const std::string& v) { return *this = std::string_view(v); }
    RareText& operator=(const char* v) { return *this = std::string_view(v); }
    void clear() { *this = std::string_view(); }

    operator std::string_view() const { return view(); }
    std::string_view view() const { return text_ ? text_->view() : std::string_view(); }
    std::string str() const { return std::string(view()); }
    bool empty() const { return view().empty(); }
    std::size_t size() const { return view().size(); }
    const char* data() const { return view().data(); }
    std::uint32_t changes() const { return text_ ? text_->changes() : 0; }

    friend bool operator==(const RareText& a, const RareText& b) { return a.view() == b.view(); }
    friend bool operator==(const RareText& a, const CountedText& b) { return a.view() == b.view(); }
    friend bool operator==(const RareText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const RareText& a, const char* b) { return a.view() == b; }
    friend bool operator==(const RareText& a, const std::string& b) { return a.view() == b; }
    friend std::string operator+(const RareText& a, std::string_view b) { return std::string(a.view()).append(b); }
    friend std::string operator+(std::string_view a, const RareText& b) { return std::string(a).append(b.view()); }
    friend std::ostream& operator<<(std::ostream& os, const RareText& t) { return os << t.view(); }

  private:
    std::unique_ptr<CountedText> text_;
};

// A time that may be unset, in the room of the time alone (std::optional<TimePoint> takes twice
// that, for every leg and call the model holds): the earliest representable time stands for
// "unset". Nothing the server records is dated there: times come from the clock, kNotAnswered
// (the epoch) or spans back from now. Offers the operations of std::optional the model uses, and
// turns into one where an std::optional is asked for.
class OptionalTime {
  public:
    constexpr OptionalTime() = default;
    constexpr OptionalTime(std::nullopt_t) {}
    constexpr OptionalTime(TimePoint t) : time_(t) {}
    constexpr OptionalTime(const std::optional<TimePoint>& t) : time_(t ? *t : kUnset) {}

    constexpr OptionalTime& operator=(std::nullopt_t) {
        reset();
        return *this;
    }

    constexpr bool has_value() const { return time_ != kUnset; }
    constexpr explicit operator bool() const { return has_value(); }
    // Like std::optional, * and -> do not check; value() does.
    constexpr const TimePoint& operator*() const { return time_; }
    constexpr TimePoint& operator*() { return time_; }
    constexpr const TimePoint* operator->() const { return &time_; }
    constexpr const TimePoint& value() const {
        if (!has_value()) throw std::bad_optional_access();
        return time_;
    }
    constexpr TimePoint value_or(TimePoint fallback) const { return has_value() ? time_ : fallback; }
    constexpr void reset() { time_ = kUnset; }

    constexpr operator std::optional<TimePoint>() const {
        return has_value() ? std::optional<TimePoint>(time_) : std::nullopt;
    }

    // Unset equals unset only; a time equals the same time only.
    friend constexpr bool operator==(const OptionalTime&, const OptionalTime&) = default;
    friend constexpr bool operator==(const OptionalTime& a, TimePoint b) { return a.has_value() && a.time_ == b; }
    friend constexpr bool operator==(const OptionalTime& a, std::nullopt_t) { return !a.has_value(); }
    friend std::ostream& operator<<(std::ostream& os, const OptionalTime& t) {
        if (!t) return os << "(unset)";
        return os << t.time_.time_since_epoch().count() << " ns since the epoch";
    }

  private:
    static constexpr TimePoint kUnset = TimePoint::min();
    TimePoint time_ = kUnset;
};

class KivoSegments;

// Where the segment list keeps a record, so that the list finds a record's entry without a table
// from addresses to entries. Set by the list alone and checked by it against its own entry before
// use. A copy of a record is another record: the place is never copied, and an assignment keeps
// the place of the record assigned to.
class ListPlace {
  public:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    ListPlace() = default;
    ListPlace(const ListPlace&) noexcept {}
    ListPlace& operator=(const ListPlace&) noexcept { return *this; }

  private:
    friend class KivoSegments;
    std::uint32_t slot_ = kNone;
};

struct KivoSegment {
    // The texts of the JSON form count their changes (see CountedText).
    CountedText Extension;
    RareText MeetmeRoom;
    RareText MeetmeUserNum;
    CountedText Type;  // "Phone", "Mobile", "WebPhone", "Out", "QuickDial", "Application", "phone"
    RareText Trying;   // device a pending call switch moves this party to; "" when none
    RareText ReqID;    // the client request that made the leg; "" for the exchange's own
    CountedText State;
    OptionalTime startTime;   // unset until the first state is recorded
    OptionalTime answerTime;  // unset, kNotAnswered, or when first seen "Up"
    int stageCount = 0;
    int followmeCount = 0;
    ListPlace place;     // the segment list's own; in bytes that would be padding otherwise
    ChannelPtr Channel;  // the real channel carrying the leg
    ChannelPtr local1;   // the ";1" half of the Local pair the leg was reached through
    ChannelPtr local2;   // the ";2" half of that pair

    // {"Extension","MeetmeRoom","MeetmeUserNum","Type","Trying","ReqID","State","Channel"}, all
    // text; "Channel" is the record's name or "".
    std::string MarshalJSON() const;
    void AppendJSON(std::string& out) const;

    // Differs from an earlier value whenever one of the texts of the JSON form changed since
    // (the channel name excepted: it lives in the shared channel record).
    std::uint32_t TextVersion() const {
        return Extension.changes() + MeetmeRoom.changes() + MeetmeUserNum.changes() + Type.changes() +
               Trying.changes() + ReqID.changes() + State.changes();
    }

    // Carried by a real (non-Local) channel whose state is not "Down".
    bool IsUp() const;

    // A new record with the same fields; channel records are shared, not copied.
    std::shared_ptr<KivoSegment> Copy() const;

    // An answer time other than unset and the not-answered mark is recorded.
    bool IsAnswered() const;

    // What a state change records: the start time when unset, and now as answer time when the
    // State is "Up" and no answer is recorded yet. Never clears an answer.
    void RecordStateTimes(TimePoint now);

    // The rule of the creating and re-filling operations: RecordStateTimes, and in any State
    // other than "Up" the answer time goes back to the not-answered mark.
    void ApplyAnswerTimeRule(TimePoint now);
};

using SegmentPtr = std::shared_ptr<KivoSegment>;

}  // namespace quodex::model
