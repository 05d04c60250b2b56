#pragma once
// Brings the call model in line with the exchange after each login. The model survives a lost
// connection, the exchange may not: a restart (or a crash) ends every call without a single
// Hangup, and calls that began before this process started were never seen. The exchange's own
// list (CoreShowChannels) settles both: a tracked channel it no longer has ends through the normal
// hang-up path, and a channel it has that the model lacks gets its record (a bridged pair of them
// becomes a call), so that its later events find it.
//
// Only channels the model had when the list was asked for can be missing from it: a channel that
// appears while the list is on its way is not in the snapshot and is never hung up for its absence.
#include <string>
#include <vector>

#include "activecalls/ami/event_targets.hpp"
#include "activecalls/model/channel.hpp"

namespace quodex::events {

struct HandlerContext;

class Reconciler final : public ami::Reconciliation {
  public:
    // The ActionID of the list action and of every message of its answer.
    static constexpr std::string_view kActionId = "Kivo-CoreShowChannels";

    Reconciler(HandlerContext& ctx, ami::ChannelEvents& channels) : ctx_(ctx), channels_(channels) {}

    void Begin() override;
    bool Owns(const ami::AmiStruct& m) const override;
    Error processListMessage(const ami::AmiStruct& m, std::vector<ami::AmiStruct>& hangups) override;

    bool pending() const { return pending_; }

  private:
    // One channel of the exchange's list, in the headers of either dialect.
    struct Listed {
        std::string name;
        std::string uniqueid;
        std::string linkedid;
        std::string bridge_id;        // Asterisk 12 and later
        std::string bridged_channel;  // Asterisk 11 and earlier
        model::ChannelPtr record;     // set when the model lacked the channel and got it now
    };

    void listItem(const ami::AmiStruct& m);
    void complete(std::vector<ami::AmiStruct>& hangups);
    void settleMissing(std::vector<ami::AmiStruct>& hangups) const;
    void buildCalls();
    // The channel on the other end of l's bridge, followed through Local pairs; null when none.
    const Listed* farEnd(const Listed& l) const;
    const Listed* bridgePartner(const Listed& l) const;
    const Listed* byName(const std::string& name) const;

    HandlerContext& ctx_;
    ami::ChannelEvents& channels_;
    bool pending_ = false;
    std::vector<model::ChannelPtr> before_;  // what the model tracked when the list was asked for
    std::vector<Listed> listed_;
};

}  // namespace quodex::events
