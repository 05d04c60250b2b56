#pragma once
// What the periodic publishers read from the live call model (always under its lock).
#include "activecalls/model/call_model.hpp"
#include "activecalls/updates/model_reader.hpp"

namespace quodex::model {

class CallModelReader final : public updates::ModelReader {
public:
    explicit CallModelReader(const CallModel& model) : model_(model) {}
    void ChannelUpdateCounters(std::vector<updates::ChannelMark>& out) const override;
    void AppendCallsJson(std::string& out) const override;
    updates::CallsViewMarks CallsView() const override;

private:
    const CallModel& model_;
};

}  // namespace quodex::model
