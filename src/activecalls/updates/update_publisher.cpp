#include "activecalls/updates/update_publisher.hpp"

#include <chrono>
#include <utility>

#include "configs/settings.hpp"
#include "metrics/metrics.hpp"

namespace quodex::updates {
namespace {

// The message is built only when someone takes it: most producers run long before, or without,
// any subscriber.
template <class Build>
void PushToAll(const SubscriberList& list, Build build) {
    auto queues = list.Load();
    if (queues->empty()) return;
    Message m = build();
    for (const auto& q : *queues) q->Push(m);
}

}  // namespace

UpdatePublisher::UpdatePublisher(std::mutex& model_lock, const ModelReader& model,
                                 std::function<bool()> forward_ami)
    : model_lock_(model_lock), model_(model), forward_ami_(std::move(forward_ami)) {}

EndpointQueues UpdatePublisher::Subscribe(const configs::WebsocketSettings& switches) {
    EndpointQueues q{
        .ami = std::make_shared<UpdateQueue>(),
        .feedback = std::make_shared<UpdateQueue>(),
        .error = std::make_shared<UpdateQueue>(),
        .client_action = std::make_shared<UpdateQueue>(),
        .detailed = std::make_shared<UpdateQueue>(),
        .summary = std::make_shared<UpdateQueue>(),
    };
    if (switches.EnableAmiUpdates) lists_.AmiMessages.Append(q.ami);
    if (switches.EnableFeedbackUpdates) lists_.FeedbackUpdates.Append(q.feedback);
    if (switches.EnableErrorUpdates) lists_.ErrorUpdates.Append(q.error);
    if (switches.EnableClientActionUpdates) lists_.ClientActionUpdates.Append(q.client_action);
    if (switches.EnableDetailedUpdates) lists_.DetailedUpdates.Append(q.detailed);
    if (switches.EnableSummaryUpdates) lists_.KivoUpdates.Append(q.summary);
    return q;
}

void UpdatePublisher::SendErrorMessage(const Error& err) {
    if (!err) return;
    PushToAll(lists_.ErrorUpdates, [&] { return KivoStringMessage(kKivoErrorType, err.text()); });
}

void UpdatePublisher::SendDebugMessage(std::string_view text) {
    if (text.empty()) return;
    PushToAll(lists_.ErrorUpdates, [&] { return KivoStringMessage(kKivoDebugType, text); });
}

void UpdatePublisher::sendAmiMessage(const ami::AmiStruct& m) {
    if (!forward_ami_ || !forward_ami_()) return;
    auto queues = lists_.AmiMessages.Load();
    if (queues->empty()) return;
    Message msg = AmiMessage(kAmiType, m);
    for (const auto& q : *queues) {
        if (!q->Offer(msg)) SendErrorMessage(Error::New("AmiMessages queue is full"));
    }
}

void UpdatePublisher::sendAmiFeedback(const ami::AmiStruct& m) {
    PushToAll(lists_.FeedbackUpdates, [&] { return AmiMessage(kChannelFeedbackType, m); });
}

void UpdatePublisher::SendActionMessage(Message action) {
    for (const auto& q : *lists_.ClientActionUpdates.Load()) q->Offer(action);
}

void UpdatePublisher::SendDetailedMessage() {
    std::lock_guard lock(model_lock_);
    PushToAll(lists_.DetailedUpdates, [&] { return getSummaryMessage(); });
}

void UpdatePublisher::SendSummaryMessage() {
    std::lock_guard lock(model_lock_);
    if (!isCurrentChannelOld()) return;
    auto queues = lists_.KivoUpdates.Load();
    if (queues->empty()) return;
    Message msg = getSummaryMessage();
    for (const auto& q : *queues) {
        if (!q->Offer(msg)) SendErrorMessage(Error::New("KivoUpdates queue is full"));
    }
}

Message UpdatePublisher::GetSummaryMessage() {
    std::lock_guard lock(model_lock_);
    return getSummaryMessage();
}

Message UpdatePublisher::getSummaryMessage() const {
    auto started = std::chrono::steady_clock::now();
    Message m = KivoChannelMessage([this](std::string& out) { model_.AppendCallsJson(out); });
    metrics::Process().SummaryBuilt(std::chrono::steady_clock::now() - started);
    return m;
}

// A party's Trying, an originate's outcome or a swap of parties changes the list without a
// channel event; the channel counters alone would keep such news back until some channel moves.
bool UpdatePublisher::isCurrentChannelOld() {
    bool changed = channelsChanged();
    CallsViewMarks view = model_.CallsView();
    if (!summary_view_ || *summary_view_ != view) {
        // The first look only sets the base line, as the first look at the channels does.
        changed = changed || summary_view_.has_value();
        summary_view_ = std::move(view);
    }
    return changed;
}

bool UpdatePublisher::channelsChanged() {
    auto& marks = channel_marks_;
    model_.ChannelUpdateCounters(marks);
    if (marks.size() != summary_counters_.size()) {
        updateSummaryCounters(marks);
        return true;
    }
    for (std::size_t i = 0; i < marks.size(); ++i) {
        // Another channel at the same place is a change even when the counters agree (a call
        // that ended and one that began between two looks). A channel without a readable
        // counter cannot tell whether it changed itself.
        const auto& was = summary_counters_[i];
        if (marks[i].id != was.id || (marks[i].update && *marks[i].update != was.update.value_or(0))) {
            updateSummaryCounters(marks);
            return true;
        }
    }
    return false;
}

void UpdatePublisher::updateSummaryCounters(std::vector<ChannelMark>& marks) {
    // The old marks become the next tick's buffer.
    std::swap(summary_counters_, marks);
    for (auto& m : summary_counters_) m.update = m.update.value_or(0);
}

}  // namespace quodex::updates
