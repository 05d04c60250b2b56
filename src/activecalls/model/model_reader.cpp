#include "activecalls/model/model_reader.hpp"

namespace quodex::model {

std::vector<std::optional<long long>> CallModelReader::ChannelUpdateCounters() const {
    std::vector<std::optional<long long>> out;
    out.reserve(model_.CurrentChannels.size());
    for (const auto& ch : model_.CurrentChannels) out.push_back(ch ? ch->GetInt("update") : std::nullopt);
    return out;
}

}  // namespace quodex::model
