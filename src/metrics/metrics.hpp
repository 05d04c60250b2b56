#pragma once
// What the server counts about itself, for "/metrics" (Prometheus text exposition) and "/health"
// (JSON). Every hot-path update is an atomic increment or, for a labelled counter whose series
// exists already, a shared lock and an increment; nothing here waits for I/O or the model lock.
// The process has one set (Process()); tests make their own.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quodex::metrics {

// Counters of one metric by label values. The number of series is bounded: names come from the
// exchange and from clients, and a peer inventing a new name per message must not grow memory
// without end; past the bound every new combination counts under the value "other".
class CounterFamily {
  public:
    static constexpr std::size_t kDefaultMaxSeries = 256;

    explicit CounterFamily(std::vector<std::string> label_names, std::size_t max_series = kDefaultMaxSeries);

    // One value per label name, in the same order.
    void Add(const std::vector<std::string_view>& values, std::uint64_t n = 1);
    // For a family of one label: Add({value}, n). A value seen before (up to kKnownValues of
    // them) finds its counter without a key built or a lock taken.
    void AddValue(std::string_view value, std::uint64_t n = 1);
    static constexpr std::size_t kKnownValues = 64;

    struct Series {
        std::vector<std::string> values;
        std::uint64_t count = 0;
    };
    // Sorted by label values.
    std::vector<Series> Snapshot() const;
    const std::vector<std::string>& label_names() const { return names_; }

  private:
    using Counter = std::atomic<std::uint64_t>;
    static std::string Key(const std::vector<std::string_view>& values);
    // Adds n to the series of `values`, made if need be; returns its counter.
    Counter* AddToSeries(const std::vector<std::string_view>& values, std::uint64_t n);
    // The counter a value counts under never changes: series are never removed, and a value
    // that went to "other" keeps doing so, the series being as many as the bound.
    struct Known {
        std::string value;
        Counter* counter;
    };
    // Open addressing over twice as many slots as values, at most kProbes slots looked at.
    static constexpr std::size_t kKnownSlots = 2 * kKnownValues;
    static constexpr std::size_t kProbes = 8;
    void Remember(std::string_view value, std::size_t hash, Counter* counter);

    const std::vector<std::string> names_;
    const std::size_t max_series_;
    mutable std::shared_mutex mu_;
    std::map<std::string, std::unique_ptr<Counter>, std::less<>> series_;
    // Slots are written once, under known_mu_, after their entry is complete; entries live in
    // known_store_ (stable addresses) as long as the family.
    std::array<std::atomic<const Known*>, kKnownSlots> known_{};
    std::mutex known_mu_;
    std::deque<Known> known_store_;
};

// Escapes a label value for the text exposition format: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);

// The link to the exchange as the health answer shows it.
enum class LinkState : int { kNeverUp = 0, kUp = 1, kDown = 2 };
std::string_view LinkStateName(LinkState s);

// What the caller reads from other parts of the process for one answer.
struct LiveCounts {
    std::size_t calls = 0;
    std::size_t channels = 0;
    std::size_t clients = 0;
    // The link's own view; a link that is down while the last event said up shows as down.
    bool link_alive = true;
};

class Metrics {
  public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    using SystemClock = std::function<std::chrono::system_clock::time_point()>;

    // Clocks default to the real ones.
    explicit Metrics(SteadyClock steady = {}, SystemClock system = {});
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The exchange's side.
    // One AMI message; `event` is its Event header, "" for a response.
    void AmiMessage(std::string_view event);
    // A login the exchange accepted.
    void AmiLoggedIn();
    // The link that was up is gone (it closed, or a new attempt begins); nothing while not up.
    void AmiLinkDown();
    // A connection attempt failed: down from now on, if not already.
    void AmiConnectFailed();

    // A client action by its name; `ok` false when it failed (its error went back to the client).
    void ClientAction(std::string_view name, bool ok);

    // The WebSocket side; the endpoint and the fan-out call these.
    void WebsocketClientOpened() { websocket_clients_.fetch_add(1, std::memory_order_relaxed); }
    void WebsocketClientClosed() { websocket_clients_.fetch_sub(1, std::memory_order_relaxed); }
    void DebugConsoleOpened() { debug_consoles_.fetch_add(1, std::memory_order_relaxed); }
    void DebugConsoleClosed() { debug_consoles_.fetch_sub(1, std::memory_order_relaxed); }
    void FramesSent(std::uint64_t n = 1) { frames_sent_.fetch_add(n, std::memory_order_relaxed); }
    void ClosedForOverflow() { overflow_closes_.fetch_add(1, std::memory_order_relaxed); }
    // The time one call-list summary took to build.
    void SummaryBuilt(std::chrono::nanoseconds took);

    // One CDR statement run against the database; `err` set when it failed.
    void CdrStatement(const Error& err);
    // One push notification through `service` ("apple", "google"); `err` set when it failed.
    void PushNotification(std::string_view service, const Error& err);

    // The exposition text of every metric, `counts` included as gauges.
    std::string PrometheusText(const LiveCounts& counts) const;
    // The health answer, a JSON object.
    std::string HealthJson(const LiveCounts& counts, std::string_view version) const;

  private:
    struct LastError {
        std::string text;
        std::chrono::system_clock::time_point when{};
        bool set = false;
    };
    static void Note(std::mutex& mu, LastError& last, const Error& err, std::chrono::system_clock::time_point now);
    static std::string ErrorJson(std::mutex& mu, const LastError& last);
    void SetLink(LinkState state);
    LinkState EffectiveLink(const LiveCounts& counts, std::int64_t& since_ms) const;
    double SecondsSinceLastMessage() const;

    const SteadyClock steady_;
    const SystemClock system_;
    const std::chrono::steady_clock::time_point started_;

    CounterFamily ami_messages_{{"event"}};
    CounterFamily client_actions_{{"action", "outcome"}};
    CounterFamily cdr_statements_{{"outcome"}};
    CounterFamily push_notifications_{{"service", "outcome"}};

    std::atomic<std::uint64_t> ami_logins_{0};
    std::atomic<std::uint64_t> ami_connect_failures_{0};
    std::atomic<int> link_state_{static_cast<int>(LinkState::kNeverUp)};
    std::atomic<std::int64_t> link_since_ms_{0};       // system clock, ms since the epoch
    std::atomic<std::int64_t> last_message_ns_{-1};    // steady clock; -1: none yet
    std::atomic<std::int64_t> websocket_clients_{0};
    std::atomic<std::int64_t> debug_consoles_{0};
    std::atomic<std::uint64_t> frames_sent_{0};
    std::atomic<std::uint64_t> overflow_closes_{0};
    std::atomic<std::uint64_t> summary_builds_{0};
    std::atomic<std::uint64_t> summary_build_ns_{0};

    mutable std::mutex cdr_mu_;
    LastError last_cdr_error_;
    mutable std::mutex push_mu_;
    LastError last_push_error_;
};

// The process's own set.
Metrics& Process();

}  // namespace quodex::metrics
