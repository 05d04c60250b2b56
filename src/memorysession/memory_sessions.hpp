#pragma once
// Logged-in IP desk phones. Phones cannot hold cookies: after one login with the user's
// extension and password they are known by their address (without port) for a while.
// A login lasts at least 8 hours and ends at the first sweep after that, however often the
// phone is used meanwhile; sessions live in memory only.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "configs/user_data.hpp"
#include "util/error.hpp"

namespace quodex::memorysession {

struct MemorySession {
    std::string Extension;
    std::string RemoteAddr;
    std::chrono::system_clock::time_point createTime;
    std::chrono::system_clock::time_point accessTime;
    configs::UserData Userdata;
};

class MemorySessions {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // How often `deleteOldSessions` runs, and the age of a login it removes.
    static constexpr std::chrono::minutes kSweepInterval{30};
    static constexpr std::chrono::hours kMaxAge{8};

    explicit MemorySessions(Clock now = [] { return std::chrono::system_clock::now(); });

    // Logs the phone at `host` in as `user` (a renewed login starts its 8 hours afresh).
    void New(std::string_view host, const configs::UserData& user);
    // The phone's session, its access time updated.
    Result<MemorySession> Get(std::string_view host);
    Error Delete(std::string_view host);

    // One sweep: removes every session created more than kMaxAge before now.
    void deleteOldSessions();

    // The user of the phone logged in from `host`, if any.
    std::optional<configs::UserData> UserOf(std::string_view host);

    std::size_t size() const;

  private:
    Clock now_;
    mutable std::shared_mutex mu_;
    std::map<std::string, MemorySession, std::less<>> sessions_;
};

}  // namespace quodex::memorysession
