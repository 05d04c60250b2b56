#pragma once
// A TLS listener on 127.0.0.1 (port chosen by the system) for fake peers in tests: every accepted
// connection gets a thread of its own that completes the handshake and hands the session to the
// fake's handler; the connection closes when the handler returns.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace quodex::testing {

struct TlsServerCredentials {
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    // When set, a client must present a certificate signed by one of these roots.
    std::filesystem::path client_ca_file;
};

class TlsServerConnection {
  public:
    TlsServerConnection(ssl_st* ssl, int number) : ssl_(ssl), number_(number) {}
    // Blocks until data arrives; 0 once the peer closed, on an error, or when the server stops.
    std::size_t Read(std::uint8_t* into, std::size_t size);
    bool Write(std::string_view bytes);
    // Sends close_notify (the socket closes when the handler returns).
    void CloseNotify();
    // The connection's place in the accept order, from 1.
    int number() const { return number_; }

  private:
    ssl_st* ssl_;
    int number_;
};

class TlsTestServer {
  public:
    using Handler = std::function<void(TlsServerConnection&)>;

    TlsTestServer(TlsServerCredentials credentials, Handler handler);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // Throws std::runtime_error when the credentials do not load or the port cannot be opened.
    void Start();
    // Stops accepting, ends every connection and waits for their threads.
    void Stop();
    std::uint16_t port() const { return port_; }

    int accepted_count() const { return accepted_.load(); }
    int handshake_count() const { return handshakes_.load(); }
    // Ends the open connections from this side (their handlers see the end of the stream).
    void CloseConnections();

  private:
    void AcceptLoop();
    void Serve(int fd, int number);

    TlsServerCredentials credentials_;
    Handler handler_;
    ssl_ctx_st* ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::set<int> live_;  // sockets of running handlers
    std::vector<std::thread> workers_;
};

}  // namespace quodex::testing
