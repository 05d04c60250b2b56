#include "activecalls/model/model_reader.hpp"

namespace quodex::model {

std::vector<updates::ChannelMark> CallModelReader::ChannelUpdateCounters() const {
    std::vector<updates::ChannelMark> out;
    out.reserve(model_.CurrentChannels.size());
    for (const auto& ch : model_.CurrentChannels) {
        if (!ch) {
            out.push_back({});
            continue;
        }
        out.push_back({ch->Get("Channel") + "\n" + ch->Get("callid"), ch->GetInt("update")});
    }
    return out;
}

}  // namespace quodex::model
