/*
 * Keeps one login per phone address in a map behind one mutex. New fills or overwrites an entry,
 * Get and UserOf hand out copies, Delete and the sweep erase. The sweep judges age by createTime,
 * which only New sets; Get moves accessTime, which plays no part in expiry.
 */
#include "memorysession/memory_sessions.hpp"

#include <mutex>
#include <optional>

namespace quodex::memorysession {

MemorySessions::MemorySessions(Clock now) : now_(std::move(now)) {}

void MemorySessions::New(std::string_view host, const configs::UserData& user) {
    const auto now = now_();
    std::unique_lock lock(mu_);
    auto it = sessions_.find(host);
    if (it == sessions_.end()) it = sessions_.emplace(std::string(host), MemorySession{}).first;
    MemorySession& s = it->second;
    s.Extension = user.Extension;
    s.Userdata = user;
    s.RemoteAddr = std::string(host);
    s.createTime = now;
    s.accessTime = now;
}

Result<MemorySession> MemorySessions::Get(std::string_view host) {
    if (host.empty()) return Error::New("(Get) empty remoteaddr");
    const auto now = now_();
    // Exclusive although this is a lookup, because accessTime is written; a shared lock would let
    // two readers write it at once.
    std::unique_lock lock(mu_);
    auto it = sessions_.find(host);
    if (it == sessions_.end()) return Error::New("(Get) session was not found");
    it->second.accessTime = now;
    return it->second;
}

Error MemorySessions::Delete(std::string_view host) {
    if (host.empty()) return Error::New("(Delete) empty remoteaddr");
    std::unique_lock lock(mu_);
    // An address without a session is no error: the caller wanted it gone, and it is.
    if (auto it = sessions_.find(host); it != sessions_.end()) sessions_.erase(it);
    return {};
}

void MemorySessions::deleteOldSessions() {
    const auto now = now_();
    using Hours = std::chrono::duration<double, std::ratio<3600>>;
    std::unique_lock lock(mu_);
    std::erase_if(sessions_, [&](const auto& entry) {
        // Fractions of an hour, compared strictly: a login aged exactly 8 h stays, one aged 8 h 36
        // s (8.01) goes.
        return Hours(now - entry.second.createTime).count() > Hours(kMaxAge).count();
    });
}

std::optional<configs::UserData> MemorySessions::UserOf(std::string_view host) {
    auto session = Get(host);
    if (!session.ok()) return std::nullopt;
    return std::move(session.value.Userdata);
}

std::size_t MemorySessions::size() const {
    std::shared_lock lock(mu_);
    return sessions_.size();
}

}  // namespace quodex::memorysession
