/*
 * Counts events as they happen and renders the totals on demand, as Prometheus text or as health
 * JSON. The event methods of Metrics bump a plain atomic or a series of a CounterFamily; the
 * renderers load these one after another, so an answer is not a picture of a single instant. In a
 * family, AddValue tries a lock-free table of known values before the map that Add uses directly,
 * and the exclusive map lock is needed only when a key is not found. Link state and message age
 * are worked out at rendering time from stored stamps.
 */
#include "metrics/metrics.hpp"

#include <fmt/format.h>

#include <ctime>

#include "util/json_writer.hpp"

namespace quodex::metrics {
namespace {

constexpr char kSeparator = '\x1f';  // between label values in a series key; never in a name we keep

std::int64_t ToMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// RFC 3339 in UTC, to the second.
std::string Rfc3339(std::int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // The reentrant form: gmtime would share one static buffer among threads.
    gmtime_r(&secs, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Figures pass through a double, exact for whole numbers up to 2^53; Family prints its counts as
// integers instead.
void Sample(std::string& out, std::string_view name, double value) { out += fmt::format("{} {}\n", name, value); }

// Writes lines such as `name{action="x",outcome="ok"} 3`. Values and label names are paired by
// index, so each Add must bring exactly one value per name. A family without series still gets its
// HELP and TYPE lines.
void Family(std::string& out, std::string_view name, std::string_view help, const CounterFamily& family) {
    Header(out, name, "counter", help);
    for (const auto& s : family.Snapshot()) {
        out.append(name).push_back('{');
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            if (i > 0) out.push_back(',');
            out += fmt::format("{}=\"{}\"", family.label_names()[i], EscapeLabelValue(s.values[i]));
        }
        out += fmt::format("}} {}\n", s.count);
    }
}

}  // namespace

CounterFamily::CounterFamily(std::vector<std::string> label_names, std::size_t max_series)
    : names_(std::move(label_names)), max_series_(max_series) {}

// Joins the values into one map key. A separator inside a value becomes '?', so that Snapshot,
// which splits at separators, gets back as many values as were put in.
std::string CounterFamily::Key(const std::vector<std::string_view>& values) {
    std::string key;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) key.push_back(kSeparator);
        for (char c : values[i]) key.push_back(c == kSeparator ? '?' : c);
    }
    return key;
}

void CounterFamily::Add(const std::vector<std::string_view>& values, std::uint64_t n) { AddToSeries(values, n); }

CounterFamily::Counter* CounterFamily::AddToSeries(const std::vector<std::string_view>& values, std::uint64_t n) {
    std::string key = Key(values);
    {
        // A shared lock is enough here: the map is only read, and the increment is atomic.
        std::shared_lock lock(mu_);
        if (auto it = series_.find(key); it != series_.end()) {
            it->second->fetch_add(n, std::memory_order_relaxed);
            return it->second.get();
        }
    }
    std::unique_lock lock(mu_);
    // Searched again because another thread may have added the key between the two locks. At the
    // bound only new keys are diverted; known ones go on counting. The "other" series may itself
    // come on top: with a bound of 256 the map can reach 257 entries, and no more.
    if (series_.size() >= max_series_ && series_.find(key) == series_.end()) {
        std::vector<std::string_view> other(values.size(), "other");
        key = Key(other);
    }
    auto& slot = series_[key];
    // A key new to the map comes with a null pointer, so the counter is made here, still under the
    // exclusive lock.
    if (!slot) slot = std::make_unique<Counter>(0);
    slot->fetch_add(n, std::memory_order_relaxed);
    // Usable after the lock is gone, since the counter sits in its own allocation and is not moved
    // when the map grows.
    return slot.get();
}

// Every AMI message counts under its event name: a handful of names, each seen again and again.
void CounterFamily::AddValue(std::string_view value, std::uint64_t n) {
    const std::size_t hash = std::hash<std::string_view>{}(value);
    // The search wraps round: a hash that falls on slot 126 of 128 looks at 126, 127, 0 and so on
    // to 5.
    for (std::size_t i = 0; i < kProbes; ++i) {
        // Acquire pairs with the release store in Remember: whoever sees the pointer also sees the
        // finished value and counter behind it.
        const Known* known = known_[(hash + i) % kKnownSlots].load(std::memory_order_acquire);
        // An empty slot ends the search. Slots are never cleared, so a remembered value would have
        // been found by now.
        if (known == nullptr) break;
        if (known->value == value) {
            known->counter->fetch_add(n, std::memory_order_relaxed);
            return;
        }
    }
    // AddToSeries does the counting, Remember only records where, so n is added once. A value that
    // finds no place in the table takes this slower way each time and is still counted correctly.
    Remember(value, hash, AddToSeries({value}, n));
}

void CounterFamily::Remember(std::string_view value, std::size_t hash, Counter* counter) {
    std::lock_guard lock(known_mu_);
    // Stopping at 64 entries leaves half of the 128 slots empty, which keeps searches short.
    if (known_store_.size() >= kKnownValues) return;
    for (std::size_t i = 0; i < kProbes; ++i) {
        auto& slot = known_[(hash + i) % kKnownSlots];
        // Relaxed is enough: slots are written only under known_mu_, which is held here.
        const Known* known = slot.load(std::memory_order_relaxed);
        if (known != nullptr && known->value == value) return;  // another thread was first
        if (known == nullptr) {
            // The entry is built first and its address published last; the other order would show
            // readers a half-made entry. If all eight slots hold other values, the loop ends and
            // nothing is stored.
            slot.store(&known_store_.emplace_back(Known{std::string(value), counter}), std::memory_order_release);
            return;
        }
    }
}

std::vector<CounterFamily::Series> CounterFamily::Snapshot() const {
    std::vector<Series> out;
    // Shared, so increments of existing series go on during the copy, while new series wait.
    std::shared_lock lock(mu_);
    out.reserve(series_.size());
    for (const auto& [key, count] : series_) {
        Series s;
        std::size_t start = 0;
        // Runs at least once, so an empty key gives one empty value; a key ending in a separator
        // gives an empty last value.
        for (;;) {
            std::size_t end = key.find(kSeparator, start);
            s.values.push_back(key.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        s.count = count->load(std::memory_order_relaxed);
        out.push_back(std::move(s));
    }
    return out;
}

// One pass over the input, so the backslashes added here are not escaped again: `a"b` becomes
// `a\"b`, and a single backslash becomes two.
std::string EscapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string_view LinkStateName(LinkState s) {
    switch (s) {
        case LinkState::kNeverUp:
            return "never up";
        case LinkState::kUp:
            return "up";
        case LinkState::kDown:
            return "down";
    }
    // Reached only by a number outside the enumerators, as a cast from int can produce.
    return "down";
}

namespace {

// The steady clock at the kernel's tick (a few milliseconds): every AMI message stamps the time
// of the last message, and the figures shown are whole seconds. The precise clock costs a
// noticeable share of the ingest on a virtual machine.
std::chrono::steady_clock::time_point CoarseSteadyNow() {
#if defined(CLOCK_MONOTONIC_COARSE)
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
        return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
#endif
    // The fallback, for platforms without the coarse clock and for a failed call.
    return std::chrono::steady_clock::now();
}

}  // namespace

// An empty function selects the real clock. started_ calls steady_, and members are initialised in
// the order of their declaration, so steady_ must stay declared ahead of it.
Metrics::Metrics(SteadyClock steady, SystemClock system)
    : steady_(steady ? std::move(steady) : SteadyClock(CoarseSteadyNow)),
      system_(system ? std::move(system) : SystemClock([] { return std::chrono::system_clock::now(); })),
      started_(steady_()) {}

void Metrics::AmiMessage(std::string_view event) {
    ami_messages_.AddValue(event.empty() ? std::string_view("(response)") : event);
    last_message_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(steady_().time_since_epoch()).count(),
                           std::memory_order_relaxed);
}

// exchange returns the previous state in the same step, so when several threads report the same
// change, only one of them stamps the time.
void Metrics::SetLink(LinkState state) {
    // The time changes only with the state: a failed attempt every few seconds leaves "down
    // since" at the moment the link went down.
    if (link_state_.exchange(static_cast<int>(state)) != static_cast<int>(state))
        link_since_ms_.store(ToMs(system_()), std::memory_order_relaxed);
}

// A login while the state is already up is counted, but leaves the "since" time alone.
void Metrics::AmiLoggedIn() {
    ami_logins_.fetch_add(1, std::memory_order_relaxed);
    SetLink(LinkState::kUp);
}

void Metrics::AmiLinkDown() {
    // Only up turns into down; never up stays as it is, whereas AmiConnectFailed turns that into
    // down as well. The variable is needed because a failed exchange writes the actual state into
    // it.
    int up = static_cast<int>(LinkState::kUp);
    if (link_state_.compare_exchange_strong(up, static_cast<int>(LinkState::kDown)))
        link_since_ms_.store(ToMs(system_()), std::memory_order_relaxed);
}

void Metrics::AmiConnectFailed() {
    ami_connect_failures_.fetch_add(1, std::memory_order_relaxed);
    SetLink(LinkState::kDown);
}

void Metrics::ClientAction(std::string_view name, bool ok) {
    client_actions_.Add({name, ok ? std::string_view("ok") : std::string_view("error")});
}

void Metrics::SummaryBuilt(std::chrono::nanoseconds took) {
    summary_build_ns_.fetch_add(static_cast<std::uint64_t>(took.count()), std::memory_order_relaxed);
    summary_builds_.fetch_add(1, std::memory_order_relaxed);
}

// Text and time change under one lock, so a reader cannot pair the text of one error with the time
// of another. Only failures come here: a later success does not clear the last error.
void Metrics::Note(std::mutex& mu, LastError& last, const Error& err, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu);
    last.text = err.text();
    last.when = now;
    last.set = true;
}

void Metrics::CdrStatement(const Error& err) {
    cdr_statements_.Add({err ? std::string_view("error") : std::string_view("ok")});
    if (err) Note(cdr_mu_, last_cdr_error_, err, system_());
}

void Metrics::PushNotification(std::string_view service, const Error& err) {
    push_notifications_.Add({service, err ? std::string_view("error") : std::string_view("sent")});
    if (err) Note(push_mu_, last_push_error_, err, system_());
}

// The state to show, with the time it began in `since_ms`. Only a stored up can be overruled by
// the caller's view; the correction stays in this answer and is not written back to link_state_.
LinkState Metrics::EffectiveLink(const LiveCounts& counts, std::int64_t& since_ms) const {
    auto state = static_cast<LinkState>(link_state_.load());
    since_ms = link_since_ms_.load(std::memory_order_relaxed);
    if (state == LinkState::kUp && !counts.link_alive) {
        // Closed without telling us: it went down after the last message it read.
        state = LinkState::kDown;
        std::int64_t last = last_message_ns_.load(std::memory_order_relaxed);
        // Without any message so far, `since_ms` keeps the stored time, the moment the link came
        // up.
        if (last >= 0) {
            // The stamp is on the steady clock, which has no calendar date, so its age is taken
            // off the system time: a last message 90 s ago at 12:10:00 gives 12:08:30.
            auto ago = steady_().time_since_epoch() - std::chrono::nanoseconds(last);
            since_ms = ToMs(system_()) - std::chrono::duration_cast<std::chrono::milliseconds>(ago).count();
        }
    }
    return state;
}

// A negative result means that no message has come yet; HealthJson turns it into null.
double Metrics::SecondsSinceLastMessage() const {
    std::int64_t last = last_message_ns_.load(std::memory_order_relaxed);
    if (last < 0) return -1;
    auto ago = steady_().time_since_epoch() - std::chrono::nanoseconds(last);
    return std::chrono::duration<double>(ago).count();
}

std::string Metrics::PrometheusText(const LiveCounts& counts) const {
    std::string out;
    out.reserve(4096);
    Header(out, "quodex_uptime_seconds", "gauge", "Seconds since the server started.");
    Sample(out, "quodex_uptime_seconds", std::chrono::duration<double>(steady_() - started_).count());

    std::int64_t since_ms = 0;
    Header(out, "quodex_ami_link_up", "gauge", "1 while the link to the exchange is logged in.");
    // Down and never up both show as 0. `since_ms` is filled by the call but not used in this
    // format.
    Sample(out, "quodex_ami_link_up", EffectiveLink(counts, since_ms) == LinkState::kUp ? 1 : 0);
    Family(out, "quodex_ami_messages_total", "AMI messages received, by event name ((response) for answers).",
           ami_messages_);
    std::uint64_t logins = ami_logins_.load(std::memory_order_relaxed);
    Header(out, "quodex_ami_logins_total", "counter", "Logins the exchange accepted.");
    Sample(out, "quodex_ami_logins_total", static_cast<double>(logins));
    Header(out, "quodex_ami_reconnects_total", "counter", "Logins after the first one.");
    // The guard keeps the unsigned difference from wrapping at zero logins: 0 and 1 give 0, 3
    // gives 2.
    Sample(out, "quodex_ami_reconnects_total", static_cast<double>(logins > 0 ? logins - 1 : 0));
    Header(out, "quodex_ami_connect_failures_total", "counter", "Connection attempts that failed.");
    Sample(out, "quodex_ami_connect_failures_total",
           static_cast<double>(ami_connect_failures_.load(std::memory_order_relaxed)));

    Header(out, "quodex_calls", "gauge", "Live calls.");
    Sample(out, "quodex_calls", static_cast<double>(counts.calls));
    Header(out, "quodex_channels", "gauge", "Live channels.");
    Sample(out, "quodex_channels", static_cast<double>(counts.channels));
    Header(out, "quodex_clients", "gauge", "Registered clients.");
    Sample(out, "quodex_clients", static_cast<double>(counts.clients));
    Family(out, "quodex_client_actions_total", "Client actions, by name and outcome.", client_actions_);

    Header(out, "quodex_websocket_clients", "gauge", "Open WebSocket connections.");
    Sample(out, "quodex_websocket_clients", static_cast<double>(websocket_clients_.load(std::memory_order_relaxed)));
    Header(out, "quodex_debug_consoles", "gauge", "Open debug consoles.");
    Sample(out, "quodex_debug_consoles", static_cast<double>(debug_consoles_.load(std::memory_order_relaxed)));
    Header(out, "quodex_websocket_frames_sent_total", "counter", "WebSocket frames sent.");
    Sample(out, "quodex_websocket_frames_sent_total", static_cast<double>(frames_sent_.load(std::memory_order_relaxed)));
    Header(out, "quodex_websocket_overflow_closes_total", "counter",
           "WebSocket connections closed because their client did not keep up.");
    Sample(out, "quodex_websocket_overflow_closes_total",
           static_cast<double>(overflow_closes_.load(std::memory_order_relaxed)));
    Header(out, "quodex_summary_build_seconds", "summary", "Time taken to build a call-list summary.");
    // Kept in nanoseconds, shown in seconds: 2,500,000 ns become 0.0025. The sum divided by the
    // count below is the mean time of one build.
    Sample(out, "quodex_summary_build_seconds_sum",
           static_cast<double>(summary_build_ns_.load(std::memory_order_relaxed)) / 1e9);
    Sample(out, "quodex_summary_build_seconds_count",
           static_cast<double>(summary_builds_.load(std::memory_order_relaxed)));

    Family(out, "quodex_cdr_statements_total", "CDR statements run, by outcome.", cdr_statements_);
    Family(out, "quodex_push_notifications_total", "Push notifications, by service and outcome.", push_notifications_);
    return out;
}

std::string Metrics::ErrorJson(std::mutex& mu, const LastError& last) {
    std::lock_guard lock(mu);
    // A bare JSON null, because the caller inserts this result unquoted.
    if (!last.set) return "null";
    std::string out;
    json::ObjectWriter w(out);
    w.String("time", Rfc3339(ToMs(last.when))).String("text", last.text);
    w.Close();
    return out;
}

std::string Metrics::HealthJson(const LiveCounts& counts, std::string_view version) const {
    std::int64_t since_ms = 0;
    LinkState state = EffectiveLink(counts, since_ms);
    std::string ami;
    {
        json::ObjectWriter w(ami);
        w.String("state", LinkStateName(state));
        // While the link was never up the stored time is 0, which would read as the start of 1970,
        // hence null.
        w.Raw("since", state == LinkState::kNeverUp ? "null" : json::Quote(Rfc3339(since_ms)));
        double ago = SecondsSinceLastMessage();
        w.Raw("seconds_since_last_message", ago < 0 ? std::string("null") : fmt::format("{:.3f}", ago));
        // Closed before `ami` is used below, since the outer writer takes it over as finished
        // JSON.
        w.Close();
    }
    std::string out;
    json::ObjectWriter w(out);
    w.String("version", version);
    // Whole seconds, cut off rather than rounded: 59.9 shows as 59, while the Prometheus text
    // keeps the fraction.
    w.Raw("uptime_seconds",
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(steady_() - started_).count()));
    w.Raw("ami", ami);
    w.Raw("calls", std::to_string(counts.calls));
    w.Raw("channels", std::to_string(counts.channels));
    w.Raw("clients", std::to_string(counts.clients));
    w.Raw("websocket_clients", std::to_string(websocket_clients_.load(std::memory_order_relaxed)));
    w.Raw("debug_consoles", std::to_string(debug_consoles_.load(std::memory_order_relaxed)));
    w.Raw("last_cdr_error", ErrorJson(cdr_mu_, last_cdr_error_));
    w.Raw("last_push_error", ErrorJson(push_mu_, last_push_error_));
    w.Close();
    return out;
}

Metrics& Process() {
    // Built on the first call, which C++ guarantees to be thread-safe. Uptime counts from that
    // call, so it has to come early in the process.
    static Metrics m;
    return m;
}

}  // namespace quodex::metrics
