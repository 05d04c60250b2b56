/*
 * Runs TLS client connections over non-blocking sockets and makes them look blocking by polling up
 * to a deadline. ClientContext::New prepares the shared settings, and Connection::Open connects,
 * attaches a custom socket BIO and shakes hands. Write and ReadSome then pass one OpenSSL call
 * each through Drive, which repeats it until it is done. The BIO callbacks note the end of the
 * stream and errno in BioState, and FailureText turns those notes into an error message. OpenSSL's
 * error queue belongs to the thread, so it is cleared before calls whose outcome is judged by it.
 */
#include "tls/tls_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quodex::tls {
namespace {

// ---- the socket BIO ----------------------------------------------------------------------------

struct BioState {
    // Borrowed: BioDestroy frees this state but leaves the socket open for Connection to close.
    int fd = -1;
    // Neither callback resets this after a later success, so a failure noted here is still there
    // when FailureText asks.
    SocketBioStatus status;
};

BioState* StateOf(BIO* b) {
    return static_cast<BioState*>(BIO_get_data(b));
}

// May send fewer than `len` bytes and report that number; OpenSSL then offers the rest. A return
// of 0 with the retry flag set becomes SSL_ERROR_WANT_WRITE in Drive, and 0 without it is a final
// failure whose errno is kept for FailureText.
int BioWrite(BIO* b, const char* data, size_t len, size_t* written) {
    BioState* st = StateOf(b);
    // A retry flag left from an earlier call would make a final error look like a reason to wait.
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t n = ::send(st->fd, data, len, MSG_NOSIGNAL);
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            return 1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(b);
        } else {
            st->status.last_errno = errno;
        }
        return 0;
    }
}

int BioRead(BIO* b, char* data, size_t len, size_t* read) {
    BioState* st = StateOf(b);
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t n = ::recv(st->fd, data, len, 0);
        if (n > 0) {
            *read = static_cast<size_t>(n);
            return 1;
        }
        // The peer ended the TCP stream. No retry flag is set, so OpenSSL gives up instead of
        // asking Drive to wait for more.
        if (n == 0) {
            st->status.eof = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(b);
        } else {
            st->status.last_errno = errno;
        }
        return 0;
    }
}

// OpenSSL flushes its BIO during the handshake and takes a failure as an error, so FLUSH has to
// report success although nothing is buffered here. For the other commands 0 means unsupported.
long BioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return StateOf(b)->status.eof ? 1 : 0;
        default:
            return 0;
    }
}

// Runs inside BIO_new, before the descriptor is known; NewSocketBio fills it in afterwards.
int BioCreate(BIO* b) {
    BIO_set_data(b, new BioState);
    return 1;
}

int BioDestroy(BIO* b) {
    delete StateOf(b);
    BIO_set_data(b, nullptr);
    return 1;
}

// The static is built once, even when several threads connect at the same time, and is never freed
// because the BIOs made from it keep pointing to it.
const BIO_METHOD* SocketBioMethod() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quodex socket");
        BIO_meth_set_write_ex(m, BioWrite);
        BIO_meth_set_read_ex(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
        BIO_meth_set_destroy(m, BioDestroy);
        return m;
    }();
    return method;
}

// ---- helpers -----------------------------------------------------------------------------------

// Without a callback OpenSSL would prompt on the terminal for the password of an encrypted key.
int NoPassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) {
    return 0;
}

// Expects the bare form that SplitHostPort returns: "::1" is an address, "[::1]" is not.
bool IsIpAddress(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Waits until `fd` is ready for `events`; false when the deadline passes first.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounding up keeps the last fraction of a millisecond: 0.4 ms left becomes a poll of 1
        // ms, where rounding down would give 0 and report a timeout too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        // poll takes an int, so one wait is capped at 2^30 ms, about 12 days. When a capped wait
        // ends without an event, the loop computes the remaining time again.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        // An error or hang-up on the socket also counts as ready; the I/O call that follows finds
        // out which it was.
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;  // let the next I/O call report the problem
    }
}

// One of three outcomes: `ok`, `timed_out`, or an `ssl_error` other than SSL_ERROR_NONE for a
// final failure.
struct DriveResult {
    bool ok = false;
    bool timed_out = false;
    int ssl_error = SSL_ERROR_NONE;
};

// Repeats a non-blocking OpenSSL call until it succeeds, fails for good, or the deadline passes.
// Data OpenSSL has already buffered is consumed by the call itself before it asks to wait, so
// waiting only after SSL_ERROR_WANT_* never sleeps on bytes that are already here.
template <class Op>
DriveResult Drive(SSL* ssl, int fd, Clock::time_point deadline, Op op) {
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry could turn a plain
        // "would block" into a fatal error.
        ERR_clear_error();
        // Each repeat must pass the same arguments, because OpenSSL requires a blocked write to be
        // retried with the same data. The callers' lambdas capture one buffer and so keep to this.
        int rc = op();
        if (rc > 0) return {.ok = true};
        int e = SSL_get_error(ssl, rc);
        short events = 0;
        // OpenSSL names the direction to wait for, not the caller: a handshake alternates between
        // both, and a read may have to send first.
        if (e == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            return {.ssl_error = e};
        }
        // The deadline is looked at only when the call would block, so data that is already here
        // is still delivered after it has passed.
        if (!WaitFor(fd, events, deadline)) return {.timed_out = true};
    }
}

// Goes from the most direct cause to the least: end of stream, then socket errno, then the
// certificate check, then whatever OpenSSL queued. An expired certificate thus reads "certificate
// verify failed: certificate has expired" instead of a general handshake error.
std::string FailureText(SSL* ssl, BIO* bio, int ssl_error) {
    SocketBioStatus st = GetSocketBioStatus(bio);
    if (ssl_error == SSL_ERROR_ZERO_RETURN || st.eof) return "the peer closed the connection";
    if (st.last_errno != 0) return std::strerror(st.last_errno);
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        ERR_clear_error();
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    return TakeOpenSslErrors("TLS protocol error");
}

// Returns the connected socket, or -1 with `why` filled in.
int ConnectOne(const addrinfo& ai, Clock::time_point deadline, std::string& why) {
    // Without SOCK_NONBLOCK, connect and the later reads and writes could block in the kernel
    // beyond the deadline.
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (rc != 0) {
        if (!WaitFor(fd, POLLOUT, deadline)) {
            why = "connect timed out";
            ::close(fd);
            return -1;
        }
        // Writable only means that the attempt is over. SO_ERROR tells how it ended: 0 for
        // connected, or for example ECONNREFUSED, which goes into `why`.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            why = std::strerror(err);
            ::close(fd);
            return -1;
        }
    }
    // Frames are small and each is followed by a wait for the answer: do not let Nagle hold them.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Takes the first certificate as the client's own and the following ones as intermediates, then
// loads the key. The certificate has to be in the context before the key so that the two can be
// compared.
Error UseClientCertificate(SSL_CTX* ctx, std::string_view cert_pem, std::string_view key_pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> certs(
        BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
    X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, NoPassword, nullptr);
    if (leaf == nullptr) {
        return Error::New("cannot parse the client certificate: " + TakeOpenSslErrors("no certificate"));
    }
    // The context takes its own reference, so ours is released whether or not the call succeeds.
    int used = SSL_CTX_use_certificate(ctx, leaf);
    X509_free(leaf);
    if (used != 1) {
        return Error::New("cannot use the client certificate: " + TakeOpenSslErrors("rejected"));
    }
    while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, NoPassword, nullptr)) {
        // Here the context takes over our reference on success, so `extra` may be freed only on
        // failure.
        if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
            X509_free(extra);
            return Error::New("cannot use an intermediate certificate: " + TakeOpenSslErrors("rejected"));
        }
    }
    // The loop ends at the end of the text ("no start line"); anything else is a broken block.
    unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
        return Error::New("cannot parse an intermediate certificate: " + TakeOpenSslErrors("broken"));
    }
    // The expected "no start line" entry must not show up in the text of a later error.
    ERR_clear_error();

    std::unique_ptr<BIO, decltype(&BIO_free)> keys(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keys.get(), nullptr, NoPassword, nullptr);
    if (key == nullptr) {
        return Error::New("cannot parse the client key: " + TakeOpenSslErrors("no key"));
    }
    used = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return Error::New("the client key does not belong to the client certificate: " +
                          TakeOpenSslErrors("mismatch"));
    }
    return {};
}

}  // namespace

// ---- public ------------------------------------------------------------------------------------

void FillCertificateCaches(ssl_ctx_st* ctx) {
    // The stack is a new one with its own references, but the certificates are the very objects in
    // the store, so what is computed on them stays there after the stack is freed.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> trusted(
        X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(ctx)),
        [](STACK_OF(X509)* certs) { sk_X509_pop_free(certs, X509_free); });
    for (int i = 0; trusted && i < sk_X509_num(trusted.get()); ++i) {
        // Purpose -1 tests for no particular use; the call is made for its side effect of working
        // out and storing the extension data.
        X509_check_purpose(sk_X509_value(trusted.get(), i), -1, 0);
    }
    // Borrowed from the context, and null when no client certificate was configured.
    if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
    STACK_OF(X509)* chain = nullptr;
    if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1) {
        for (int i = 0; i < sk_X509_num(chain); ++i) X509_check_purpose(sk_X509_value(chain, i), -1, 0);
    }
    ERR_clear_error();
}

bio_st* NewSocketBio(int fd) {
    BIO* b = BIO_new(SocketBioMethod());
    if (b == nullptr) return nullptr;
    StateOf(b)->fd = fd;
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return b;
}

SocketBioStatus GetSocketBioStatus(bio_st* bio) {
    return StateOf(bio)->status;
}

// Lists the oldest error first, joined by "; ". A text longer than the buffer is cut, not overrun.
std::string TakeOpenSslErrors(std::string_view fallback) {
    std::string out;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? std::string(fallback) : out;
}

// "[::1]:443" gives "::1" and "443": "]:" is found at 4, so the host is the 3 characters from 1
// and the port starts at 6. A bare "::1" is refused for too many colons, and "[::1]" for its
// missing port. The port is not checked to be a number.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view endpoint) {
    std::string_view host;
    std::string_view port;
    if (endpoint.starts_with('[')) {
        auto close = endpoint.find("]:");
        if (close != std::string_view::npos) {
            host = endpoint.substr(1, close - 1);
            port = endpoint.substr(close + 2);
        }
    } else if (auto colon = endpoint.rfind(':'); colon != std::string_view::npos) {
        host = endpoint.substr(0, colon);
        port = endpoint.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return Error::New("(SplitHostPort) too many colons in address \"" + std::string(endpoint) + "\"");
        }
    }
    if (port.empty()) {
        return Error::New("(SplitHostPort) missing port in address \"" + std::string(endpoint) + "\"");
    }
    if (host.empty()) {
        return Error::New("(SplitHostPort) missing host in address \"" + std::string(endpoint) + "\"");
    }
    return std::pair{std::string(host), std::string(port)};
}

Result<std::shared_ptr<const ClientContext>> ClientContext::New(std::string_view cert_pem,
                                                                std::string_view key_pem,
                                                                const std::string& ca_file) {
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (raw == nullptr) {
        return Error::New("cannot create a TLS context: " + TakeOpenSslErrors("out of memory"));
    }
    // Frees the context on each early return below; release() hands it to the ClientContext at the
    // end.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(raw, SSL_CTX_free);
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    // With this a client handshake fails when the server's chain does not verify. The host name
    // differs per connection and is set in Connection::Open.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (ca_file.empty()) {
        if (SSL_CTX_set_default_verify_paths(raw) != 1) {
            return Error::New("cannot load the system's trusted certificates: " +
                              TakeOpenSslErrors("unknown reason"));
        }
    } else if (SSL_CTX_load_verify_locations(raw, ca_file.c_str(), nullptr) != 1) {
        return Error::New("cannot load the trusted certificates of " + ca_file + ": " +
                          TakeOpenSslErrors("unknown reason"));
    }
    // Giving just one of the two is an error, not a silent connection without a client
    // certificate.
    if (!cert_pem.empty() || !key_pem.empty()) {
        if (Error err = UseClientCertificate(raw, cert_pem, key_pem)) return err;
    }
    FillCertificateCaches(raw);
    return std::shared_ptr<const ClientContext>(new ClientContext(ctx.release()));
}

ClientContext::~ClientContext() {
    SSL_CTX_free(ctx_);
}

// Tries the resolved addresses in order until one accepts; they share one deadline, and the error
// carries the reason of the last one tried.
Result<std::unique_ptr<Connection>> Connection::Open(const ClientContext& context, const std::string& host,
                                                     const std::string& port, Clock::time_point deadline) {
    std::string where = host + ":" + port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return Error::New("cannot resolve " + where + ": " + gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    std::string why = "no address";
    int fd = -1;
    for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ConnectOne(*ai, deadline, why);
    }
    if (fd < 0) return Error::New("cannot connect to " + where + ": " + why);

    ERR_clear_error();
    SSL* ssl = SSL_new(context.native());
    BIO* bio = ssl != nullptr ? NewSocketBio(fd) : nullptr;
    if (bio == nullptr) {
        // No Connection owns the socket yet, so it is closed by hand. SSL_free accepts null, which
        // covers a failed SSL_new.
        SSL_free(ssl);
        ::close(fd);
        return Error::New("cannot create a TLS session: " + TakeOpenSslErrors("out of memory"));
    }
    // The session now owns the BIO; passing it for both directions uses up a single reference.
    SSL_set_bio(ssl, bio, bio);
    // From here on the destructor closes the socket and frees the session, so the returns below
    // need no cleanup.
    std::unique_ptr<Connection> conn(new Connection(fd, ssl, bio));
    conn->broken_ = true;  // until the handshake is through, close_notify makes no sense

    // The certificate must name the host we were asked to reach; an address is matched against
    // the certificate's IP entries, and is not a valid server name indication.
    if (IsIpAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        // Refuses wildcards inside a label such as "w*.example.com"; "*.example.com" still
        // matches.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, host.c_str());
    }
    SSL_set_connect_state(ssl);
    DriveResult r = Drive(ssl, fd, deadline, [&] { return SSL_connect(ssl); });
    if (r.timed_out) return Error::New("TLS handshake with " + where + " timed out");
    if (!r.ok)
        return Error::New("TLS handshake with " + where + " failed: " + FailureText(ssl, bio, r.ssl_error));
    conn->broken_ = false;
    return conn;
}

// Close comes first because it may still send close_notify through the session.
Connection::~Connection() {
    Close();
    SSL_free(ssl_);
}

// Success means that all of `bytes` was handed over, since OpenSSL's partial writes are not
// enabled. After an error the session can no longer be continued, only closed.
Error Connection::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    if (fd_ < 0) return Error::New("write on a closed connection");
    size_t written = 0;
    DriveResult r =
        Drive(ssl_, fd_, deadline, [&] { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written); });
    if (r.ok) return {};
    broken_ = true;  // a record may be half written
    if (r.timed_out) return Error::New("write timed out");
    return Error::New("write failed: " + FailureText(ssl_, bio_, r.ssl_error));
}

ReadOutcome Connection::ReadSome(std::span<std::uint8_t> into, Clock::time_point deadline) {
    ReadOutcome out;
    if (fd_ < 0) {
        out.closed = true;
        out.err = Error::New("read on a closed connection");
        return out;
    }
    size_t n = 0;
    DriveResult r =
        Drive(ssl_, fd_, deadline, [&] { return SSL_read_ex(ssl_, into.data(), into.size(), &n); });
    if (r.ok) {
        out.bytes = n;
        return out;
    }
    // A timeout leaves `broken_` alone: the session is intact and the caller may read again later.
    if (r.timed_out) {
        out.timed_out = true;
        out.err = Error::New("read timed out");
        return out;
    }
    // After the peer's close_notify our own can still be sent; other failures rule that out.
    broken_ = r.ssl_error != SSL_ERROR_ZERO_RETURN;
    // Covers both an orderly TLS close and a TCP stream that simply ended.
    out.closed = r.ssl_error == SSL_ERROR_ZERO_RETURN || GetSocketBioStatus(bio_).eof;
    out.err = Error::New("read failed: " + FailureText(ssl_, bio_, r.ssl_error));
    return out;
}

// May be called repeatedly: the -1 in `fd_` makes later calls return at once, and Write and
// ReadSome use it to refuse work. The session itself lives until the destructor.
void Connection::Close() {
    if (fd_ < 0) return;
    if (!broken_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // one non-blocking attempt; the peer's answer is not awaited
    }
    ERR_clear_error();
    ::close(fd_);
    fd_ = -1;
}

}  // namespace quodex::tls
