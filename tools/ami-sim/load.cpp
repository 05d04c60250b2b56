/*
 * Keeps random calls going between the exchange's users from one background thread. Each round
 * takes a snapshot of the live channels, hangs up calls whose time is over, and, when a new round
 * of calls is due, pairs idle users and places calls through Pbx. The list of running calls
 * belongs to the thread alone; the counters are atomic so others can read them, and mu_ guards
 * only the stop flag.
 */
#include "load.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "pbx.hpp"

namespace amisim {

LoadGenerator::LoadGenerator(Pbx& pbx, LoadOptions options, std::function<void(std::string_view)> log)
    : pbx_(pbx), options_(options), log_(std::move(log)) {
    thread_ = std::thread([this] { Loop(); });
}

LoadGenerator::~LoadGenerator() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // The flag was set under mu_, so the loop cannot miss this wake-up between testing it and
    // starting to wait.
    cv_.notify_all();
    thread_.join();
}

void LoadGenerator::Loop() {
    using Clock = std::chrono::steady_clock;
    std::mt19937 random(options_.seed != 0 ? options_.seed : std::random_device{}());
    long long min_ms = options_.min_duration.count();
    long long max_ms = options_.max_duration.count();
    // The length distribution needs its lower bound no greater than its upper one.
    max_ms = std::max(min_ms, max_ms);
    // Without a rate, a new call is tried often enough to keep the cap filled.
    double per_minute = options_.calls_per_minute > 0
                            ? options_.calls_per_minute
                            : static_cast<double>(options_.max_calls) * 60000.0 /
                                  static_cast<double>(std::max(1LL, (min_ms + max_ms) / 2));
    // With 10 calls at most and lengths of 20000 to 60000 ms, the mean is 40000, the rate 15 a
    // minute and the gap 4000 ms.
    auto gap = std::chrono::milliseconds(static_cast<long long>(
        60000.0 * static_cast<double>(std::max<std::size_t>(1, options_.calls_per_round)) / per_minute));
    struct Running {
        std::string channel;
        Clock::time_point end;
    };
    std::vector<Running> running;
    auto next_call = Clock::now();

    std::unique_lock lock(mu_);
    while (!stopping_) {
        // The exchange is used without mu_, so the destructor can set the flag during a round.
        lock.unlock();
        auto now = Clock::now();
        auto live = pbx_.Channels();
        std::set<std::string> busy, names;
        for (const auto& c : live) {
            busy.insert(c.device);
            names.insert(c.snapshot.name);
        }
        // Calls whose time is up are hung up by their caller; calls that ended on their own count too.
        for (auto it = running.begin(); it != running.end();) {
            if (!names.count(it->channel) || now >= it->end) {
                if (names.count(it->channel)) pbx_.Hangup(it->channel);
                ++ended_;
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        // A round starts up to calls_per_round calls, each between two idle users.
        auto may_start = [&] {
            bool more = options_.total_calls == 0 || started_ < options_.total_calls;
            return more && running.size() < options_.max_calls && (!options_.may_start || options_.may_start());
        };
        if (now >= next_call && may_start()) {
            next_call = now + gap;
            std::vector<const PbxUser*> idle;
            for (const auto& u : pbx_.options().users)
                if (!u.phone.empty() && !busy.count(u.phone)) idle.push_back(&u);
            std::shuffle(idle.begin(), idle.end(), random);
            std::size_t round = std::max<std::size_t>(1, options_.calls_per_round);
            // Steps through the shuffled list in pairs, so no entry is used twice: five idle users
            // give at most two calls. The first pair relies on the check just made, and later ones
            // ask again.
            for (std::size_t k = 0; k + 1 < idle.size() && k / 2 < round && (k == 0 || may_start()); k += 2) {
                auto channel = pbx_.Call(idle[k]->phone, idle[k + 1]->extension);
                if (!channel.empty()) {
                    std::uniform_int_distribution<long long> length(min_ms, max_ms);
                    running.push_back({channel, now + std::chrono::milliseconds(length(random))});
                    ++started_;
                    if (log_) log_("load: " + channel + " calls " + idle[k + 1]->extension);
                }
            }
        }
        lock.lock();
        // Waits 50 ms at most, so expired calls are noticed promptly even when the gap is long.
        cv_.wait_for(lock, std::min<std::chrono::milliseconds>(gap, std::chrono::milliseconds(50)),
                     [this] { return stopping_; });
    }
}

}  // namespace amisim
