#pragma once
// Background calls for the demo and benchmarks: random calls between the exchange's users, each
// placed, rung, answered and hung up through the exchange like any other call, so the events are the
// ones a real call makes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace amisim {

class Pbx;

struct LoadOptions {
    std::size_t max_calls = 0;    // calls at the same time; 0: no load
    double calls_per_minute = 0;  // new calls; 0: as many as keep max_calls going
    std::chrono::milliseconds min_duration{20000};
    std::chrono::milliseconds max_duration{60000};
    std::uint32_t seed = 0;  // 0: a different run each time
    // For soak runs. Calls to start in all, after which the running ones end as usual and no new
    // one starts; 0: no end.
    std::size_t total_calls = 0;
    // Calls started together whenever new ones are due, the rounds spaced to keep calls_per_minute;
    // more than 1 reaches rates whose gap between single calls would be below a millisecond.
    std::size_t calls_per_round = 1;
    // Asked before each new call; a call is started only while it answers true. A driver that must
    // not outrun its consumer (whatever reads the events) holds the load back here; empty: always.
    std::function<bool()> may_start;
};

class LoadGenerator {
  public:
    LoadGenerator(Pbx& pbx, LoadOptions options, std::function<void(std::string_view)> log);
    ~LoadGenerator();
    LoadGenerator(const LoadGenerator&) = delete;
    LoadGenerator& operator=(const LoadGenerator&) = delete;

    std::size_t CallsStarted() const { return started_; }
    std::size_t CallsEnded() const { return ended_; }

  private:
    void Loop();

    Pbx& pbx_;
    const LoadOptions options_;
    std::function<void(std::string_view)> log_;
    std::atomic<std::size_t> started_{0};
    std::atomic<std::size_t> ended_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace amisim
