#pragma once
// What the periodic publishers read from the live call model (always under its lock).
#include "activecalls/model/call_model.hpp"
#include "activecalls/updates/model_reader.hpp"

namespace quodex::model {

class CallModelReader final : public updates::ModelReader {
public:
    explicit CallModelReader(const CallModel& model) : model_(model) {}
    std::vector<updates::ChannelMark> ChannelUpdateCounters() const override;
    std::string CallsJson() const override { return model_.calls.String(); }
    std::string CallsView() const override;

private:
    const CallModel& model_;
};

}  // namespace quodex::model
