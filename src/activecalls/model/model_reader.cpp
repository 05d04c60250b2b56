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

std::string CallModelReader::CallsView() const {
    // The answer instant stands for the answer seconds, which grow on their own every second.
    std::string out = model_.calls.allocated() ? "[" : "null";
    for (const KivoCall& call : model_.calls) {
        out.append(call.ID).push_back('\n');
        out.append(call.CallingParty ? call.CallingParty->MarshalJSON() : "null").push_back('\n');
        out.append(call.CalledParty ? call.CalledParty->MarshalJSON() : "null").push_back('\n');
        out.append(call.answerTime ? std::to_string(call.answerTime->time_since_epoch().count()) : "-")
            .push_back('\n');
    }
    return out;
}

}  // namespace quodex::model
