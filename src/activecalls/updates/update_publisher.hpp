#pragma once
// Puts update messages on the subscriber queues of their kind, publishes the call list, and is
// the sink through which every part of the system reports errors and debug texts to clients.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activecalls/ami/event_targets.hpp"
#include "activecalls/updates/model_reader.hpp"
#include "activecalls/updates/subscriber_list.hpp"
#include "activecalls/updates/update_messages.hpp"
#include "activecalls/updates/update_queue.hpp"
#include "util/error.hpp"

namespace quodex::configs {
struct WebsocketSettings;
}

namespace quodex::updates {

// One subscriber's queues, one per message kind. All six exist whatever the switches say; only the
// switched-on ones are fed.
struct EndpointQueues {
    std::shared_ptr<UpdateQueue> ami;            // raw AMI messages
    std::shared_ptr<UpdateQueue> feedback;       // feedback of failed client requests
    std::shared_ptr<UpdateQueue> error;          // error and debug texts
    std::shared_ptr<UpdateQueue> client_action;  // copies of client actions
    std::shared_ptr<UpdateQueue> detailed;       // the call list every second
    std::shared_ptr<UpdateQueue> summary;        // the call list when a channel changed
};

struct UpdateLists {
    SubscriberList AmiMessages;
    SubscriberList FeedbackUpdates;
    SubscriberList ErrorUpdates;
    SubscriberList ClientActionUpdates;
    SubscriberList DetailedUpdates;
    SubscriberList KivoUpdates;
};

class UpdatePublisher final : public ami::UpdateSink {
  public:
    // `model_lock` guards what `model` reads. `forward_ami` is asked at every AMI message whether
    // raw messages go to the clients, so a configuration reload takes effect at once; an empty
    // function means never.
    UpdatePublisher(std::mutex& model_lock, const ModelReader& model, std::function<bool()> forward_ami);
    UpdatePublisher(const UpdatePublisher&) = delete;
    UpdatePublisher& operator=(const UpdatePublisher&) = delete;

    // Creates one queue per kind and adds each to its list when its switch is on.
    EndpointQueues Subscribe(const configs::WebsocketSettings& switches);

    // ami::UpdateSink
    void SendErrorMessage(const Error& err) override;
    void SendDebugMessage(std::string_view text) override;
    void sendAmiMessage(const ami::AmiStruct& m) override;

    void sendAmiFeedback(const ami::AmiStruct& m);
    // `action` is the serialised copy of a client action for the debug consoles.
    void SendActionMessage(Message action);

    // Both take the model lock for their whole run. The detailed message waits for room while it
    // holds the lock, so the subscriber must keep draining.
    void SendDetailedMessage();
    void SendSummaryMessage();

    // The current call list as a "ChannelsSummary" message, read under the model lock.
    Message GetSummaryMessage();
    // The same for a caller that already holds the model lock.
    Message getSummaryMessage() const;

  private:
    // All three run under the model lock; they own the summary counters and the last view.
    bool isCurrentChannelOld();
    bool channelsChanged();
    void updateSummaryCounters(std::vector<ChannelMark>& marks);

    std::mutex& model_lock_;
    const ModelReader& model_;
    const std::function<bool()> forward_ami_;
    UpdateLists lists_;
    // Each channel and its "update" counter when the last summary was built; guarded by the
    // model lock.
    std::vector<ChannelMark> summary_counters_;
    // Where each look reads the channels into; guarded by the model lock.
    std::vector<ChannelMark> channel_marks_;
    // The call list as the last summary left it (CallsView); unset until the first look. Guarded
    // by the model lock.
    std::optional<CallsViewMarks> summary_view_;
};

}  // namespace quodex::updates
