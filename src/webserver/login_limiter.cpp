/*
 * Keeps two tables of failure counts, by address and by account, under one mutex. A login asks
 * RetryAfter first and afterwards reports Failed or Succeeded; Count turns a failure into a wait
 * and Left reads that wait back. An entry's wait_until serves for refusing, forgetting and
 * evicting alike. Left, Count and MakeRoom do not lock, so their callers must hold mu_.
 */
#include "webserver/login_limiter.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace quodex::web {
namespace {

// The name as tried, fit for one log line: a guesser chooses it, so control characters and
// anything beyond printable ASCII are shown as "?" and its length is bounded.
std::string Printable(std::string_view tried) {
    constexpr std::size_t kShown = 64;
    std::string out;
    for (char c : tried.substr(0, kShown)) {
        bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
        out.push_back(plain ? c : '?');
    }
    if (tried.size() > kShown) out.append("...");
    return out;
}

// Rounded up because zero means that a try is allowed: with 200 ms left the answer is 1s, not 0s.
std::chrono::seconds CeilSeconds(std::chrono::steady_clock::duration d) {
    return std::chrono::ceil<std::chrono::seconds>(d);
}

}  // namespace

LoginLimiter::LoginLimiter(LoginLimits limits, Clock now) : limits_(limits), now_(std::move(now)) {}

LoginLimiter::TimePoint LoginLimiter::Now() const {
    return now_ ? now_() : std::chrono::steady_clock::now();
}

std::chrono::seconds LoginLimiter::Left(const Table& table, std::string_view key, TimePoint now) const {
    if (key.empty()) return std::chrono::seconds(0);
    auto it = table.find(key);
    if (it == table.end() || it->second.wait_until <= now) return std::chrono::seconds(0);
    return CeilSeconds(it->second.wait_until - now);
}

std::chrono::seconds LoginLimiter::RetryAfter(std::string_view address, std::string_view account) const {
    TimePoint now = Now();
    std::lock_guard lock(mu_);
    return std::max(Left(addresses_, address, now), Left(accounts_, account, now));
}

void LoginLimiter::MakeRoom(Table& table, TimePoint now) {
    if (table.size() < limits_.max_entries) return;
    // Entries that Count would forget anyway go first; only if that frees no place is a live count
    // given up, and its key then starts from zero.
    std::erase_if(table, [&](const auto& kv) { return kv.second.wait_until + limits_.max_wait <= now; });
    if (table.size() < limits_.max_entries || table.empty()) return;
    auto quietest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.wait_until < b.second.wait_until;
    });
    table.erase(quietest);
}

std::chrono::seconds LoginLimiter::Count(Table& table, std::string_view key, TimePoint now) {
    if (key.empty()) return std::chrono::seconds(0);
    auto it = table.find(key);
    if (it != table.end() && it->second.wait_until + limits_.max_wait <= now) {
        table.erase(it);  // quiet long enough: forgotten
        it = table.end();
    }
    if (it == table.end()) {
        MakeRoom(table, now);
        it = table.emplace(std::string(key), Entry{}).first;
    }
    Entry& e = it->second;
    ++e.failures;
    std::chrono::seconds wait(0);
    if (e.failures > limits_.free_failures) {
        // With the defaults the 6th failure waits 1s, the 7th 2s and the 15th 512s; the 16th would
        // wait 1024s and is held to 900s. The cap of 30 keeps the shift within 64 bits however
        // long the failures go on.
        unsigned doublings = std::min(e.failures - limits_.free_failures - 1, 30u);
        auto grown = limits_.first_wait * (std::int64_t{1} << doublings);
        wait = std::min<std::chrono::seconds>(grown, limits_.max_wait);
    }
    // Set even when the wait is zero, so that it also records when the last failure came, from
    // which the quiet time is measured.
    e.wait_until = now + wait;
    return wait;
}

void LoginLimiter::Failed(std::string_view login, std::string_view address, std::string_view account,
                          std::string_view tried) {
    TimePoint now = Now();
    std::chrono::seconds wait;
    {
        std::lock_guard lock(mu_);
        // Both tables must count the failure; std::max evaluates both arguments, so neither call
        // is skipped.
        wait = std::max(Count(addresses_, address, now), Count(accounts_, account, now));
    }
    std::string next = wait.count() > 0 ? "; the next try waits " + std::to_string(wait.count()) + "s" : "";
    log::Warn(fmt::format("({}) failed login from {} as \"{}\"{}", login, address, Printable(tried), next));
}

void LoginLimiter::Succeeded(std::string_view address, std::string_view account) {
    std::lock_guard lock(mu_);
    if (auto it = addresses_.find(address); it != addresses_.end()) addresses_.erase(it);
    if (!account.empty()) {
        if (auto it = accounts_.find(account); it != accounts_.end()) accounts_.erase(it);
    }
}

}  // namespace quodex::web
