/*
 * Renders a leg as JSON and applies the rules for its start and answer times. Both time methods
 * read State, so it must be assigned before they run.
 */
#include "activecalls/model/segment.hpp"

#include "util/json_writer.hpp"

namespace quodex::model {

std::string KivoSegment::MarshalJSON() const {
    std::string out;
    AppendJSON(out);
    return out;
}

void KivoSegment::AppendJSON(std::string& out) const {
    json::ObjectWriter w(out);
    w.String("Extension", Extension)
        .String("MeetmeRoom", MeetmeRoom)
        .String("MeetmeUserNum", MeetmeUserNum)
        .String("Type", Type)
        .String("Trying", Trying)
        .String("ReqID", ReqID)
        .String("State", State)
        .String("Channel", ChannelName(Channel));
    w.Close();
}

bool KivoSegment::IsUp() const {
    return Channel && Channel->IsChannel() && State != "Down";
}

std::shared_ptr<KivoSegment> KivoSegment::Copy() const {
    // The copy carries over the change counts of the texts but not the list place, which starts
    // unset.
    return std::make_shared<KivoSegment>(*this);
}

bool KivoSegment::IsAnswered() const {
    return answerTime.has_value() && *answerTime != kNotAnswered;
}

void KivoSegment::RecordStateTimes(TimePoint now) {
    if (!startTime) startTime = now;
    if (State == "Up" && !IsAnswered()) answerTime = now;
}

void KivoSegment::ApplyAnswerTimeRule(TimePoint now) {
    RecordStateTimes(now);
    // A leg that leaves "Up" loses its answer here, so its next "Up" records a new time;
    // RecordStateTimes alone would keep the first.
    if (State != "Up") answerTime = kNotAnswered;
}

}  // namespace quodex::model
