#pragma once
// How long and how many client requests the two request registries keep. An entry normally
// leaves when the exchange answers its originate or its call ends; one whose originate is never
// answered (the link dropped, the exchange lost it) would otherwise stay for the life of the
// process, and a client could fill the registry at will.
#include <chrono>
#include <cstddef>
#include <functional>

namespace quodex::model {

struct RequestLimits {
    using Clock = std::chrono::steady_clock;

    // Pending requests one extension may have at once; a person has one or two.
    std::size_t per_extension = 8;
    // An originate is answered within its ring time (30 seconds by default) or fails; an entry
    // this old has had its answer lost.
    Clock::duration max_age = std::chrono::minutes(2);
    // The time source; tests set their own.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

}  // namespace quodex::model
