#pragma once
// A blocking TLS client connection for the push senders, which run on worker threads of their
// own: every wait is bounded by a deadline, the peer's chain and name are always verified, and a
// write to a connection the peer has dropped fails with an error instead of raising SIGPIPE (the
// process does not ignore that signal).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

struct bio_st;
struct ssl_st;
struct ssl_ctx_st;

namespace quodex::tls {

using Clock = std::chrono::steady_clock;

// Settings shared by every connection made with them; safe to use from several threads.
class ClientContext {
  public:
    // `cert_pem` and `key_pem` (both empty: no client certificate) may hold the certificate
    // followed by its intermediates. An empty `ca_file` trusts the system's roots.
    static Result<std::shared_ptr<const ClientContext>> New(std::string_view cert_pem,
                                                            std::string_view key_pem,
                                                            const std::string& ca_file);
    ~ClientContext();
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;

    ssl_ctx_st* native() const { return ctx_; }

  private:
    explicit ClientContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
    ssl_ctx_st* ctx_;
};

struct ReadOutcome {
    std::size_t bytes = 0;   // > 0 exactly when `err` is empty
    bool timed_out = false;  // nothing arrived before the deadline
    bool closed = false;     // the peer ended the stream
    Error err;               // set for a timeout and a close too
};

class Connection {
  public:
    // Connects to `host` (a name or an address) and completes the handshake, verifying that the
    // certificate names `host`, before `deadline`.
    static Result<std::unique_ptr<Connection>> Open(const ClientContext& context, const std::string& host,
                                                    const std::string& port, Clock::time_point deadline);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Error Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
    // Returns as soon as some application data is available (at most `into.size()` bytes).
    ReadOutcome ReadSome(std::span<std::uint8_t> into, Clock::time_point deadline);
    // Sends close_notify when the session is still sound, then closes the socket.
    void Close();

  private:
    Connection(int fd, ssl_st* ssl, bio_st* bio) : fd_(fd), ssl_(ssl), bio_(bio) {}
    int fd_;
    ssl_st* ssl_;
    bio_st* bio_;          // owned by ssl_
    bool broken_ = false;  // a fatal error forbids close_notify
};

// Splits "host:port" or "[v6 address]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view endpoint);

// A BIO over a connected socket whose writes use MSG_NOSIGNAL. It does not own the socket.
bio_st* NewSocketBio(int fd);
struct SocketBioStatus {
    bool eof = false;    // the last read found the end of the stream
    int last_errno = 0;  // errno of the last failed read or write
};
SocketBioStatus GetSocketBioStatus(bio_st* bio);

// OpenSSL works out a certificate's extension data (key identifiers, constraints, purposes) the
// first time a chain through it is checked and keeps it in the certificate. OpenSSL 3 locks only
// the final store of that data, so two first handshakes through the same shared certificate both
// write it while the other one reads it. Calling this once a context has its certificates, and
// before it is shared, works that data out for the trusted roots and the context's own
// certificate and intermediates, so that the handshakes of every thread only read them. The
// client contexts above do it themselves; a server context in the same process needs it too.
void FillCertificateCaches(ssl_ctx_st* ctx);

// The texts of the thread's pending OpenSSL errors (emptying the queue), or `fallback`.
std::string TakeOpenSslErrors(std::string_view fallback);

}  // namespace quodex::tls
