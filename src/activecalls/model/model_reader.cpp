/*
 * Turns the live call model into marks and JSON without changing it. No lock is taken here, so the
 * caller holds the model lock for the whole call.
 */
#include "activecalls/model/model_reader.hpp"

#include <chrono>
#include <variant>

namespace quodex::model {
void CallModelReader::ChannelUpdateCounters(std::vector<updates::ChannelMark>& out) const {
    out.resize(model_.CurrentChannels.size());
    std::size_t i = 0;
    for (const auto& ch : model_.CurrentChannels) {
        updates::ChannelMark& mark = out[i++];
        if (!ch) {
            // An empty entry keeps its place in out, which may still hold marks of an earlier
            // call, so the old values must be cleared.
            mark.id.clear();
            mark.update.reset();
            continue;
        }
        // The newline keeps the two parts apart: without it "a" + "bc" and "ab" + "c" would give
        // the same id.
        mark.id.assign(ch->Get("Channel")).append(1, '\n').append(ch->Get("callid"));
        mark.update = ch->GetInt("update");
    }
}

void CallModelReader::AppendCallsJson(std::string& out) const {
    model_.calls.AppendJSON(out, std::chrono::system_clock::now());
}

updates::CallsViewMarks CallModelReader::CallsView() const {
    updates::CallsViewMarks view;
    view.allocated = model_.calls.allocated();
    view.calls.reserve(model_.calls.size());
    for (const KivoCall& call : model_.calls) {
        const auto& piece = call.Piece();
        std::optional<long long> answer;
        // The answer instant stands for the answer seconds, which grow on their own every second.
        if (call.answerTime) answer = call.answerTime->time_since_epoch().count();
        view.calls.push_back({piece, piece->json, piece->ID(), answer});
    }
    return view;
}

}  // namespace quodex::model
