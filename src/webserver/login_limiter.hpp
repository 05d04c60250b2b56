#pragma once
// Slows password guessing on the portal's logins (user, administrator, desk phone). Failed
// logins are counted per client address and per account; after a few, each further failure
// makes that address or account wait before its next try, the wait doubling up to a ceiling.
// Nothing sleeps: a try during the wait is refused at once with the time left (429 and
// Retry-After), and its password is not looked at. A success clears both counts.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quodex::web {

struct LoginLimits {
    // Failures in a row that cost nothing; 0 makes the first failure wait already.
    unsigned free_failures = 5;
    // The wait after the first failure beyond those; it doubles with each one after.
    std::chrono::seconds first_wait{1};
    // The longest wait. A count whose wait ended this long ago without another failure is
    // forgotten.
    std::chrono::seconds max_wait{900};
    // Counts kept per kind (addresses, accounts); when full, the longest quiet goes first.
    std::size_t max_entries = 10000;
};

class LoginLimiter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `now` defaults to the steady clock.
    explicit LoginLimiter(LoginLimits limits = {}, Clock now = {});

    // Zero when a login from `address` for `account` may be checked now; otherwise the time
    // left until it may, in whole seconds rounded up. `account` "" stands for none.
    std::chrono::seconds RetryAfter(std::string_view address, std::string_view account) const;

    // A wrong password from `address`. `account` is the existing account it was tried for, ""
    // when the name tried names none (only the address counts then). `login` names the login in
    // the log line, which shows the address and the name tried (`tried`), never the password.
    void Failed(std::string_view login, std::string_view address, std::string_view account,
                std::string_view tried);
    // A login that passed: the address and the account start afresh.
    void Succeeded(std::string_view address, std::string_view account);

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Entry {
        unsigned failures = 0;
        TimePoint wait_until{};
    };
    using Table = std::map<std::string, Entry, std::less<>>;

    TimePoint Now() const;
    std::chrono::seconds Left(const Table& table, std::string_view key, TimePoint now) const;
    // Counts one failure; the wait it starts (zero while failures are free).
    std::chrono::seconds Count(Table& table, std::string_view key, TimePoint now);
    void MakeRoom(Table& table, TimePoint now);

    const LoginLimits limits_;
    const Clock now_;
    mutable std::mutex mu_;
    Table addresses_;
    Table accounts_;
};

}  // namespace quodex::web
