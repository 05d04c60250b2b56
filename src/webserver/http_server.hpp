#pragma once
// The process's HTTP/1.1 server: accepts on one port, reads requests, routes them through a
// Router and writes the answers. Everything runs on the caller's io_context; each connection
// has its own strand, and no thread waits for a connection.
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace quodex::configs {
struct WebserverSettings;
}

namespace quodex::web {

class Router;
class TlsServerContext;
class TrustedProxies;

namespace detail {
struct HttpServerState;
}

struct HttpServerLimits {
    std::size_t header_limit = 16 * 1024;         // bigger request headers get 431
    std::uint64_t body_limit = 10 * 1024 * 1024;  // bigger request bodies get 413
    // A connection, new or kept alive between requests, is closed when the first byte of its
    // next request takes longer than this.
    std::chrono::milliseconds idle_timeout{30000};
    // From its first byte, a request head must be complete within this time: a peer that
    // trickles its head a byte at a time holds its connection no longer than this.
    std::chrono::milliseconds header_timeout{10000};
    // A request body must arrive within this time, and each response must be taken by the peer
    // within it; a connection that misses it is closed.
    std::chrono::milliseconds io_timeout{30000};
    // Connections held at once, in all and from one address (an IPv6 peer counts by its /64
    // network); one more is answered 503 and closed at once. Both stay well below the usual
    // 1,024 descriptors, so that the exchange link, CGI runs and configuration reads always
    // find one. 0: no limit.
    std::size_t max_connections = 900;
    std::size_t max_connections_per_address = 64;
    // Pause before accepting again when the process is out of descriptors or memory.
    std::chrono::milliseconds accept_retry{100};
};

// The limits the settings ask for (connection caps, idle and header time limits); the others
// keep their defaults.
HttpServerLimits HttpServerLimitsFrom(const configs::WebserverSettings& settings);

class HttpServer {
public:
    // `ioc` and `router` must outlive every connection of this server.
    HttpServer(boost::asio::io_context& ioc, Router& router, HttpServerLimits limits = {});
    // Stops the server (see Stop).
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Replaces the limits given at construction; only before Listen (std::logic_error after).
    void SetLimits(HttpServerLimits limits);
    // This server speaks HTTPS: every connection is set up with what `tls` holds when it is
    // accepted (a TlsServerContext without a certificate makes connections close at once).
    // Only before Listen.
    void UseTls(std::shared_ptr<const TlsServerContext> tls);
    // Plain HTTP from other hosts is answered with a redirect to the same URL over HTTPS on
    // `https_port`. Requests from this host (the exchange's reload hooks) and those a trusted
    // proxy took over HTTPS are served as they are. Only before Listen.
    void RedirectToHttps(std::string https_port);
    // Whose X-Forwarded-For and X-Forwarded-Proto are believed (see client_address.hpp); none
    // by default. Callable at any time from any thread; applies to requests read after it.
    void SetTrustedProxies(std::shared_ptr<const TrustedProxies> proxies);

    // Binds and listens, then accepts on the io_context. An empty address means every address
    // (IPv6 and IPv4 where the host has both); port "0" picks a free port. The error text reads
    // like "listen tcp :80: bind: address already in use". Call it once.
    Error Listen(const std::string& address, const std::string& port);
    // The port listened on; 0 before a successful Listen.
    std::uint16_t port() const;

    // Stops accepting and closes every connection: idle and half-read ones at once, one with a
    // request in a handler after its answer is written. Connections taken over by a handler are
    // not the server's any more and stay open. Callable from any thread, returns at once;
    // `on_stopped` runs once the port is closed and the last connection is gone, on the thread
    // that finished that (an I/O thread as a rule). Later calls do nothing.
    void Stop(std::function<void()> on_stopped = {});

private:
    std::shared_ptr<detail::HttpServerState> state_;
};

}  // namespace quodex::web
