#pragma once
// The portal's login session, carried by the browser in the cookie "OSTREL-Quodex". Its content
// is encrypted (AES-256-CTR) and authenticated (HMAC-SHA-256 over the name, a time stamp and the
// cipher text) with two keys drawn when the process starts and never stored, so that every
// session ends with the process. A cookie older than 30 days is refused as well, and so is one
// whose session was logged out (until it would have aged out anyway).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quodex::util {

inline constexpr std::string_view kSessionCookieName = "OSTREL-Quodex";
inline constexpr int kSessionMaxAge = 2592000;  // 30 days, in seconds

// `n` bytes from the system's cryptographic random source; empty when the source fails.
std::string GenerateRandomKey(std::size_t n);

struct CookieSession {
    std::map<std::string, std::string> Values;
    // Seconds the browser keeps the cookie: > 0 a login, 0 until the browser closes, < 0 ended.
    int MaxAge = 0;

    // "" for an absent key.
    std::string Get(const std::string& key) const {
        auto it = Values.find(key);
        return it == Values.end() ? std::string() : it->second;
    }
};

struct SessionKeys {
    static constexpr std::size_t kAuthKeySize = 64;
    static constexpr std::size_t kEncryptionKeySize = 32;

    std::string auth;
    std::string encryption;

    // Draws both keys; an error when the random source fails.
    static Result<SessionKeys> Generate();
};

class SessionCookies {
  public:
    using Clock = std::function<std::int64_t()>;  // seconds since 1970-01-01 UTC

    // Logged-out cookies remembered at most; beyond it the one nearest its age limit goes first.
    static constexpr std::size_t kMaxRevoked = 100000;

    // Keys of the sizes above (a programming error otherwise). `clock` defaults to the system's.
    // Copies share the keys and the list of logged-out cookies.
    explicit SessionCookies(SessionKeys keys, Clock clock = {});

    // The session in `cookie_header` (the request's Cookie headers joined with "; "). No cookie:
    // a new, empty session. A cookie that fails verification or was logged out: a new, empty
    // session and the error.
    Result<CookieSession> GetSession(std::string_view cookie_header) const;

    // Logs out the session cookie in `cookie_header`: every later GetSession refuses it, in this
    // copy and all others. A cookie that does not verify is ignored; it opens nothing anyway.
    void Revoke(std::string_view cookie_header) const;

    // The Set-Cookie header value that stores `session` in the browser; for an ended session
    // (MaxAge < 0) one that makes the browser drop the cookie at once.
    Result<std::string> Save(const CookieSession& session) const;

    // Ends the request's session: the Set-Cookie header value of the expired cookie.
    std::string DestroySession() const;

    // The cookie value alone, for the tests of the codec.
    Result<std::string> Encode(const std::map<std::string, std::string>& values) const;
    Result<std::map<std::string, std::string>> Decode(std::string_view value) const;

  private:
    struct Revoked;
    struct Opened {
        std::int64_t stamp = 0;
        std::string mac;  // unique per cookie: it covers a random IV
        std::map<std::string, std::string> values;
    };

    std::int64_t Now() const;
    Result<Opened> Open(std::string_view value) const;

    SessionKeys keys_;
    Clock clock_;
    std::shared_ptr<Revoked> revoked_;
};

}  // namespace quodex::util
