#pragma once
// The live call model of the process: start-up creates one CallModel and hands it to the AMI
// handlers, the client actions and the update publishers.
//
// Locking: `lock` (the model lock) guards CurrentChannels, segments, calls and every record they
// hold; whoever reads or changes them holds it for the whole event, action or snapshot. The two
// registries carry their own read/write locks, taken inside their operations. Lock order: the
// model lock first, a registry lock inside it, never the reverse.
#include <mutex>

#include "activecalls/model/call_switch.hpp"
#include "activecalls/model/calls.hpp"
#include "activecalls/model/channels.hpp"
#include "activecalls/model/quick_dial.hpp"
#include "activecalls/model/segments.hpp"

namespace quodex::model {

struct CallModel {
    std::mutex lock;
    Channels CurrentChannels;
    KivoSegments segments;
    KivoCalls calls;
    KivoCallSwitchs call_switches;
    KivoQuickDials quick_dials;
    // The exchange reports dials as DialBegin/DialEnd (Asterisk 12 and later); set by the first one.
    bool dial_begin_events = false;
};

}  // namespace quodex::model
