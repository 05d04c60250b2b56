/*
 * Runs a TLS listener on a loopback port for tests. Start prepares the shared SSL_CTX and the
 * socket, then launches the accept thread, which gives every connection it takes on a worker
 * thread running Serve. A worker does the handshake, calls the handler and cleans up its own
 * socket. `mu_` guards the set of live sockets, through which Stop and CloseConnections wake
 * workers blocked in a read or write.
 */
#include "support/tls_test_server.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tls/tls_client.hpp"

namespace quodex::testing {

std::size_t TlsServerConnection::Read(std::uint8_t* into, std::size_t size) {
    ERR_clear_error();
    std::size_t n = 0;
    return SSL_read_ex(ssl_, into, size, &n) == 1 ? n : 0;
}

bool TlsServerConnection::Write(std::string_view bytes) {
    ERR_clear_error();
    std::size_t n = 0;
    // Without partial-write mode, which is off by default, success means all the bytes were
    // written, so `n` needs no check.
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1;
}

void TlsServerConnection::CloseNotify() {
    ERR_clear_error();
    // One call sends our close_notify without waiting for the peer's.
    SSL_shutdown(ssl_);
}

// The handler may run on several worker threads at once, so state it shares between connections
// needs its own locking.
TlsTestServer::TlsTestServer(TlsServerCredentials credentials, Handler handler)
    : credentials_(std::move(credentials)), handler_(std::move(handler)) {}

TlsTestServer::~TlsTestServer() {
    Stop();
    // Only after Stop has joined the workers, since they create their sessions from `ctx_`.
    SSL_CTX_free(ctx_);
}

void TlsTestServer::Start() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    if (SSL_CTX_use_certificate_chain_file(ctx_, credentials_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, credentials_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the server certificate: " + tls::TakeOpenSslErrors("?"));
    }
    // No session tickets: the clients under test never resume, and tickets would be extra records
    // arriving in the middle of their reads.
    SSL_CTX_set_num_tickets(ctx_, 0);
    if (!credentials_.client_ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, credentials_.client_ca_file.c_str(), nullptr) != 1) {
            throw std::runtime_error("cannot load the client CA: " + tls::TakeOpenSslErrors("?"));
        }
        SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(credentials_.client_ca_file.c_str()));
        // SSL_VERIFY_PEER alone would still accept a client that sends no certificate; the second
        // flag makes that fail the handshake.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    tls::FillCertificateCaches(ctx_);  // every connection's handshake runs on a thread of its own

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is still 0, so bind lets the system choose one and getsockname reads it
    // back. Listening starts before the thread does, so clients may connect as soon as Start
    // returns.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TlsTestServer::Stop() {
    // Makes a repeated call, such as the destructor's after an explicit Stop, do nothing. The flag
    // is never cleared, so a stopped server cannot accept again.
    if (stopping_.exchange(true)) return;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    // With the acceptor joined, no new socket can join `live_`, so this reaches every remaining
    // worker. The joins below run without `mu_`, which Serve needs in order to finish.
    CloseConnections();
    for (auto& w : workers_) w.join();
    workers_.clear();
}

void TlsTestServer::CloseConnections() {
    std::lock_guard lock(mu_);
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
}

void TlsTestServer::AcceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            // A lasting failure, such as running out of descriptors, would otherwise spin this
            // loop at full speed.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (stopping_) {
            ::close(fd);
            return;
        }
        int number = ++accepted_;
        // Held until the worker is stored; the socket is registered before its thread can try to
        // erase it.
        std::lock_guard lock(mu_);
        live_.insert(fd);
        workers_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
}

void TlsTestServer::Serve(int fd, int number) {
    SSL* ssl = SSL_new(ctx_);
    // Writes must not raise SIGPIPE when a client under test gives up on the connection.
    BIO* bio = tls::NewSocketBio(fd);
    SSL_set_bio(ssl, bio, bio);
    ERR_clear_error();
    if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        TlsServerConnection conn(ssl, number);
        handler_(conn);
    }
    SSL_free(ssl);
    // Erasing and closing under one lock keeps CloseConnections from shutting down a descriptor
    // number the system has already reused.
    std::lock_guard lock(mu_);
    live_.erase(fd);
    ::close(fd);
}

}  // namespace quodex::testing
