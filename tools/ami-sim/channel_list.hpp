#pragma once
// The answer to CoreShowChannels: "Channels will follow" (a list start), one CoreShowChannel
// event per live channel, then CoreShowChannelsComplete with the number of items. Asterisk 13 and
// later write the channel snapshot with the bridge's id (BridgeId); Asterisk 1.8/11 write their own
// header names and the bridged channel (BridgedChannel, BridgedUniqueID).
#include <string>
#include <vector>

#include "call_events.hpp"

namespace amisim::channel_list {

struct Listed {
    events::ChannelSnapshot snapshot;
    std::string bridge_id;  // empty when the channel is in no bridge
    std::string bridged_name, bridged_uniqueid;
    std::string application, application_data;
    long long duration_s = 0;
};

std::string CoreShowChannels(events::Dialect d, const std::string& action_id,
                             const std::vector<Listed>& channels);

}  // namespace amisim::channel_list
