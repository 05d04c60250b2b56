/*
 * Fills the dispatcher's target set with pointers to this object's own handlers, so the object
 * must outlive the returned targets; clients and reload_config are passed through and may be left
 * out.
 */
#include "activecalls/call_tracking.hpp"

#include <utility>

#include "activecalls/updates/update_publisher.hpp"

namespace quodex::activecalls {

ami::EventTargets CallTracking::Targets(ami::ClientRegistryEvents* clients,
                                        std::function<void()> reload_config) {
    ami::EventTargets targets;
    targets.channels = &channels_;
    targets.segments = &segments_;
    targets.calls = &calls_;
    targets.clients = clients;
    targets.updates = ctx_.updates;
    targets.reload_config = std::move(reload_config);
    targets.reconcile = &reconciler_;
    targets.peer_files = &peer_files_;
    return targets;
}

}  // namespace quodex::activecalls
