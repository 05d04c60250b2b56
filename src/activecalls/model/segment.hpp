#pragma once
// One leg of a call as the users see it. Segments are shared by the segment list and every call
// that uses them (std::shared_ptr), so a change made through a call is seen everywhere. Only
// touched under the model lock.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activecalls/model/channel.hpp"

namespace quodex::model {

// Caller-id name prefixes that the server gives to the channels it originates, each followed by
// the id of the client request.
inline constexpr std::string_view kMarkerMobilePhone = "KivoMobilePhone";
inline constexpr std::string_view kMarkerWebPhone = "KivoWebPhone";
inline constexpr std::string_view kMarkerIPPhone = "KivoIPPhone";

// The answer time of a segment that has not been answered (the Unix epoch).
inline constexpr TimePoint kNotAnswered{};

struct KivoSegment {
    std::string Extension;
    std::string MeetmeRoom;
    std::string MeetmeUserNum;
    std::string Type;    // "Phone", "Mobile", "WebPhone", "Out", "QuickDial", "Application", "phone"
    std::string Trying;  // device a pending call switch moves this party to; "" when none
    std::string ReqID;
    std::string State;
    std::optional<TimePoint> startTime;   // unset until the first state is recorded
    std::optional<TimePoint> answerTime;  // unset, kNotAnswered, or when first seen "Up"
    int stageCount = 0;
    int followmeCount = 0;
    ChannelPtr Channel;  // the real channel carrying the leg
    ChannelPtr local1;   // the ";1" half of the Local pair the leg was reached through
    ChannelPtr local2;   // the ";2" half of that pair

    // {"Extension","MeetmeRoom","MeetmeUserNum","Type","Trying","ReqID","State","Channel"}, all
    // text; "Channel" is the record's name or "".
    std::string MarshalJSON() const;
    void AppendJSON(std::string& out) const;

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
