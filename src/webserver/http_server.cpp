#include "webserver/http_server.hpp"

#include "configs/settings.hpp"
#include "util/log.hpp"
#include "webserver/client_address.hpp"
#include "webserver/http_context.hpp"
#include "webserver/router.hpp"
#include "webserver/tls_context.hpp"
#include "webserver/tls_stream.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_generator.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace quodex::web {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;
using TlsLayer = net::ssl::stream<beast::tcp_stream>;

namespace {

// After the last response of a connection the peer may still be sending (pipelined requests, the
// rest of a refused body). Reading that for a moment after our FIN keeps the kernel from
// answering it with a reset that would destroy the response before the peer has read it.
constexpr std::chrono::milliseconds kDrainTimeout{1000};
constexpr std::size_t kDrainLimit = 256 * 1024;
// What arrives with the first read of a request; the rest of its head is read by the parser.
constexpr std::size_t kFirstRead = 4096;
// Refused connections are reported at most this often, with how many there were.
constexpr std::chrono::seconds kRefusalReportInterval{10};

// The answer to a connection over a cap. It is written before the peer can have sent much, so
// closing right after it does not reset the connection under the answer.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\nRetry-After: 5\r\nConnection: close\r\n\r\n503 Service Unavailable\n";

HttpContext::Response PlainResponse(http::status status, unsigned version, std::string body) {
    HttpContext::Response res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
}

net::ip::address PlainAddress(const tcp::endpoint& ep) {
    return web::PlainAddress(ep.address());
}

// Host names and IP literals only: the name goes into a Location header.
bool IsPlainHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        return std::all_of(host.begin() + 1, host.end() - 1,
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
    }
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
}

// The same URL over HTTPS: the host the client asked for, the HTTPS port unless it is 443.
// 301 keeps browsers' habits for GET and HEAD; 308 makes other methods repeat themselves.
void RedirectToHttps(HttpContext& ctx, const std::string& https_port) {
    const auto& req = ctx.request();
    // Host is "name", "name:port", "[v6]" or "[v6]:port"; the port goes.
    std::string_view host = req[http::field::host];
    if (host.starts_with('[')) {
        if (auto bracket = host.find(']'); bracket != std::string_view::npos && bracket + 1 < host.size() &&
                                           host[bracket + 1] == ':')
            host = host.substr(0, bracket + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (!IsPlainHost(host)) {
        auto res = PlainResponse(http::status::bad_request, 11, "400 Bad Request");
        res.keep_alive(false);
        return ctx.Respond(std::move(res));
    }
    std::string location = "https://" + std::string(host);
    if (https_port != "443") location += ":" + https_port;
    location += std::string_view(req.target());
    bool safe = req.method() == http::verb::get || req.method() == http::verb::head;
    ctx.RespondRedirect(safe ? http::status::moved_permanently : http::status::permanent_redirect, location);
}

// Whom a connection counts for under the per-address cap. One IPv6 host is given a whole /64
// network as a rule, so its addresses count together.
std::string CapKey(const tcp::endpoint& ep) {
    net::ip::address a = PlainAddress(ep);
    if (a.is_v4()) return a.to_string();
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return net::ip::address_v6(bytes).to_string() + "/64";
}

// Socket error texts in the lower-case form the start-up line has always shown.
std::string ErrorText(const beast::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Accept failures that concern only the connection being accepted.
bool IsPerConnectionAcceptError(const beast::error_code& ec) {
    return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
           ec == beast::errc::protocol_error;
}

}  // namespace

namespace detail {

struct HttpServerState;

// What the server's bookkeeping needs of a connection, whatever its stream.
class HttpSessionBase : public HttpConnectionLink {
public:
    virtual void SetId(std::uint64_t id) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

// A connection's place under the caps; freed when the last holder drops it.
class ConnectionPlace {
public:
    ConnectionPlace(std::shared_ptr<HttpServerState> server, std::string key)
        : server_(std::move(server)), key_(std::move(key)) {}
    ~ConnectionPlace();
    ConnectionPlace(const ConnectionPlace&) = delete;
    ConnectionPlace& operator=(const ConnectionPlace&) = delete;

private:
    std::shared_ptr<HttpServerState> server_;
    std::string key_;
};

struct HttpServerState : std::enable_shared_from_this<HttpServerState> {
    HttpServerState(net::io_context& io, Router& r, HttpServerLimits l)
        : ioc(io),
          router(r),
          limits(l),
          strand(net::make_strand(io)),
          acceptor(strand),
          retry_timer(strand) {}

    void DoAccept();
    void OnAccept(const beast::error_code& ec, tcp::socket socket, const Strand& conn_strand);
    void CloseAcceptor();
    bool Register(const std::shared_ptr<HttpSessionBase>& session);
    // The believed client of a request from `peer`, and whether the client's connection is
    // encrypted (ours, or a trusted proxy's that says it took the request over HTTPS).
    std::pair<RemoteAddress, bool> ClientOf(const net::ip::address& peer, std::uint16_t peer_port,
                                            const HttpContext::Request& req, bool over_tls) const;
    // A place for a connection from `key`, or nullptr when a cap is reached.
    std::shared_ptr<ConnectionPlace> TakePlace(const std::string& key, const tcp::endpoint& peer);
    void FreePlace(const std::string& key);
    void Refuse(tcp::socket& socket);
    void Unregister(std::uint64_t id);
    void ReportIfStopped(std::unique_lock<std::mutex>& lock);

    net::io_context& ioc;
    Router& router;
    HttpServerLimits limits;  // fixed once Listen ran
    Strand strand;  // the acceptor's
    tcp::acceptor acceptor;
    net::steady_timer retry_timer;
    std::atomic<std::uint16_t> port{0};
    // Set before Listen: HTTPS on this port, or (plain HTTP) redirects to HTTPS on another.
    std::shared_ptr<const TlsServerContext> tls;
    std::string https_redirect_port;
    mutable std::mutex proxies_mu;
    std::shared_ptr<const TrustedProxies> proxies = std::make_shared<const TrustedProxies>();

    std::mutex mu;
    bool stopping = false;
    bool acceptor_closed = false;
    bool stop_reported = false;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<HttpSessionBase>> sessions;
    std::function<void()> on_stopped;
    // Places taken under the caps, in all and per CapKey.
    std::size_t places = 0;
    std::unordered_map<std::string, std::size_t> places_per_address;
    std::size_t refused_unreported = 0;
    std::chrono::steady_clock::time_point last_refusal_report{};
    bool accept_failing = false;  // reported once until an accept succeeds again
};

ConnectionPlace::~ConnectionPlace() {
    server_->FreePlace(key_);
}

// One connection. Everything but Deliver and Stop runs on its strand. Requests are read one at a
// time: the next read starts only after the answer to the previous one is written, which keeps
// pipelined answers in order and bounds what one connection can make us hold.
// `Stream` is beast::tcp_stream for plain HTTP or TlsLayer for HTTPS; the TLS handshake comes
// before the first request, within the header time limit.
template <class Stream>
class HttpSession final : public HttpSessionBase, public std::enable_shared_from_this<HttpSession<Stream>> {
    static constexpr bool kTls = std::is_same_v<Stream, TlsLayer>;

public:
    HttpSession(std::shared_ptr<HttpServerState> server, const Strand& strand, tcp::socket socket,
                const tcp::endpoint& peer, std::shared_ptr<ConnectionPlace> place,
                std::shared_ptr<net::ssl::context> tls_context = nullptr)
        : server_(std::move(server)),
          place_(std::move(place)),
          strand_(strand),
          tls_context_(std::move(tls_context)),
          stream_(MakeStream(std::move(socket), tls_context_.get())),
          peer_(PlainAddress(peer)),
          peer_port_(peer.port()) {}

    ~HttpSession() override {
        if (registered_) server_->Unregister(id_);
    }

    void SetId(std::uint64_t id) override {
        id_ = id;
        registered_ = true;
    }
    void Start() override {
        net::post(strand_, [self = this->shared_from_this()] {
            if constexpr (kTls) {
                self->Handshake();
            } else {
                self->ReadHeader();
            }
        });
    }
    void Stop() override {
        net::post(strand_, [self = this->shared_from_this()] { self->OnStop(); });
    }

    void Deliver(http::message_generator response) override {
        net::post(strand_, [self = this->shared_from_this(), response = std::move(response)]() mutable {
            self->Write(std::move(response));
        });
    }
    bool RunningOnConnectionStrand() const override { return strand_.running_in_this_thread(); }
    ReleasedStream Release() override {
        phase_ = Phase::kTaken;
        handler_work_.reset();
        Tcp().expires_never();
        if (registered_) {
            registered_ = false;
            server_->Unregister(id_);
        }
        if constexpr (kTls) {
            // The handler's side reaches the TLS session through `tls`; the plain stream it
            // gets besides is a closed one on the same strand.
            auto tls = std::make_shared<TlsStream>(TlsStream{tls_context_, std::move(stream_)});
            return ReleasedStream{beast::tcp_stream(strand_), std::move(tls)};
        } else {
            return ReleasedStream{std::move(stream_), nullptr};
        }
    }
    std::shared_ptr<void> TakePlace() override { return std::move(place_); }

private:
    enum class Phase { kReading, kHandling, kWriting, kDraining, kClosed, kTaken };

    static Stream MakeStream(tcp::socket socket, net::ssl::context* context) {
        if constexpr (kTls) {
            return Stream(std::move(socket), *context);
        } else {
            (void)context;
            return Stream(std::move(socket));
        }
    }

    beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }
    const HttpServerLimits& limits() const { return server_->limits; }

    // A peer that starts no handshake, or a slow one, holds its connection no longer than a
    // request head may take.
    void Handshake() {
        if constexpr (kTls) {
            if (stopping_) return Close();
            Tcp().expires_after(limits().header_timeout);
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) return self->Close();
                                        self->ReadHeader();
                                    });
        }
    }

    // Waits for the first bytes of the next request (idle limit), then reads its head (header
    // limit): a peer that says nothing, or trickles, does not hold its connection for long.
    void ReadHeader() {
        if (phase_ == Phase::kClosed) return;
        if (stopping_) return Close();
        phase_ = Phase::kReading;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().header_limit));
        parser_->body_limit(limits().body_limit);
        if (buffer_.size() > 0) return ReadHead();  // pipelined: the next request is here already
        Tcp().expires_after(limits().idle_timeout);
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec) return self->OnReadError(ec);
                                    self->ReadHead();
                                });
    }

    void ReadHead() {
        if (phase_ == Phase::kClosed) return;
        if (stopping_) return Close();
        Tcp().expires_after(limits().header_timeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    void OnHeader(const beast::error_code& ec) {
        if (ec) return OnReadError(ec);
        if (stopping_) return Close();
        const auto& req = parser_->get();
        if (!parser_->is_done() && req.version() >= 11 &&
            beast::iequals(req[http::field::expect], "100-continue")) {
            auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            http::async_write(stream_, *res,
                              [self = this->shared_from_this(), res](beast::error_code wec, std::size_t) {
                                  if (wec) return self->Close();
                                  self->ReadBody();
                              });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        if (phase_ == Phase::kClosed) return;
        if (parser_->is_done()) return Dispatch();
        Tcp().expires_after(limits().io_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->OnReadError(ec);
                             self->Dispatch();
                         });
    }

    void OnReadError(const beast::error_code& ec) {
        if (phase_ != Phase::kReading) return;
        if (ec == http::error::header_limit) return Refuse(http::status::request_header_fields_too_large);
        if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large);
        // A peer that leaves between requests or in the middle of one gets no answer.
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Close();
        if (ec.category() == beast::http::make_error_code(http::error::bad_target).category()) {
            return Refuse(http::status::bad_request);
        }
        Close();  // timeout, reset, Stop
    }

    // An answer that ends the connection: the rest of the request is not worth reading.
    void Refuse(http::status status) {
        auto res = PlainResponse(
            status, 11,
            std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status)));
        res.keep_alive(false);
        res.prepare_payload();
        Write(http::message_generator(std::move(res)));
    }

    void Dispatch() {
        phase_ = Phase::kHandling;
        // No operation is pending while a handler works, and after Stop nothing else may keep
        // the io_context running: without this its threads could return before the answer.
        handler_work_.emplace(strand_);
        Tcp().expires_never();
        HttpContext::Request req = parser_->release();
        parser_.reset();
        auto [remote, secure] = server_->ClientOf(peer_, peer_port_, req, kTls);
        if (!server_->https_redirect_port.empty() && !secure && !remote.loopback) {
            auto ctx = std::make_shared<HttpContext>(std::move(req), "", "", "", std::move(remote),
                                                     this->shared_from_this(), secure);
            return RedirectToHttps(*ctx, server_->https_redirect_port);
        }
        RouteMatch m = server_->router.Match(req.target());
        auto ctx = std::make_shared<HttpContext>(std::move(req), std::move(m.path), std::move(m.query),
                                                 std::move(m.pattern), std::move(remote),
                                                 this->shared_from_this(), secure);
        switch (m.kind) {
            case RouteMatch::Kind::kServe:
                RunHandler(*m.handler, ctx);
                break;
            case RouteMatch::Kind::kRedirect:
                ctx->RespondRedirect(http::status::moved_permanently, m.location);
                break;
            case RouteMatch::Kind::kNotFound:
                ctx->Respond(PlainResponse(http::status::not_found, 11, "404 page not found\n"));
                break;
            case RouteMatch::Kind::kBadRequest: {
                auto res = PlainResponse(http::status::bad_request, 11, "400 Bad Request");
                res.keep_alive(false);
                ctx->Respond(std::move(res));
                break;
            }
        }
    }

    static void RunHandler(const HttpHandler& handler, const std::shared_ptr<HttpContext>& ctx) {
        std::string failure;
        try {
            handler(ctx);
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        log::Printf("HTTP: the handler of {} failed: {}", ctx->path(), failure);
        ctx->TryRespond(
            PlainResponse(http::status::internal_server_error, 11,
                          std::string(http::obsolete_reason(http::status::internal_server_error))));
    }

    void Write(http::message_generator response) {
        handler_work_.reset();
        if (phase_ == Phase::kClosed || phase_ == Phase::kTaken) return;
        phase_ = Phase::kWriting;
        bool keep_alive = response.keep_alive();
        Tcp().expires_after(limits().io_timeout);
        beast::async_write(stream_, std::move(response),
                           [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                               if (ec) return self->Close();
                               if (!keep_alive || self->stopping_) return self->DrainAndClose();
                               self->ReadHeader();
                           });
    }

    void DrainAndClose() {
        phase_ = Phase::kDraining;
        if constexpr (kTls) {
            // TLS says the end with close_notify; waiting for the peer's answer to it serves the
            // same purpose as draining a plain connection.
            Tcp().expires_after(kDrainTimeout);
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
        } else {
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            if (ec) return Close();
            Tcp().expires_after(kDrainTimeout);
            DrainSome();
        }
    }

    void DrainSome() {
        Tcp().async_read_some(buffer_.prepare(4096),
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                  self->drained_ += n;
                                  if (ec || self->drained_ > kDrainLimit) return self->Close();
                                  self->DrainSome();
                              });
    }

    void OnStop() {
        stopping_ = true;
        // A request in a handler or an answer on its way is finished first (Write and its
        // completion see stopping_); waiting for a request or draining ends now.
        if (phase_ == Phase::kReading || phase_ == Phase::kDraining) Close();
    }

    void Close() {
        if (phase_ == Phase::kClosed || phase_ == Phase::kTaken) return;
        phase_ = Phase::kClosed;
        beast::error_code ec;
        Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        Tcp().close();
    }

    std::shared_ptr<HttpServerState> server_;
    // Declared before the stream: the place is given back only after the socket is closed.
    std::shared_ptr<ConnectionPlace> place_;
    Strand strand_;
    std::shared_ptr<net::ssl::context> tls_context_;  // before the stream, which uses it
    Stream stream_;
    net::ip::address peer_;  // the connection's, IPv4-mapped shown as IPv4
    std::uint16_t peer_port_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<net::executor_work_guard<Strand>> handler_work_;
    Phase phase_ = Phase::kReading;
    bool stopping_ = false;
    std::size_t drained_ = 0;
    std::uint64_t id_ = 0;
    bool registered_ = false;  // the id is in server_->sessions
};

void HttpServerState::DoAccept() {
    Strand conn_strand = net::make_strand(ioc);
    acceptor.async_accept(conn_strand,
                          [self = shared_from_this(), conn_strand](beast::error_code ec, tcp::socket socket) {
                              self->OnAccept(ec, std::move(socket), conn_strand);
                          });
}

void HttpServerState::OnAccept(const beast::error_code& ec, tcp::socket socket, const Strand& conn_strand) {
    if (!acceptor.is_open()) return;  // Stop closed it; ec is operation_aborted
    if (ec) {
        if (IsPerConnectionAcceptError(ec)) return DoAccept();
        // Out of descriptors or memory: connections still open will free some; do not spin,
        // and say so once, not at every retry.
        if (!accept_failing) {
            log::Printf("HTTP: accept: {}; retrying every {}ms", ErrorText(ec), limits.accept_retry.count());
            accept_failing = true;
        }
        retry_timer.expires_after(limits.accept_retry);
        retry_timer.async_wait([self = shared_from_this()](beast::error_code wec) {
            if (!wec && self->acceptor.is_open()) self->DoAccept();
        });
        return;
    }
    if (accept_failing) {
        log::Line("HTTP: accepting connections again");
        accept_failing = false;
    }
    beast::error_code ep_ec;
    tcp::endpoint peer = socket.remote_endpoint(ep_ec);
    if (!ep_ec) {
        if (auto place = TakePlace(CapKey(peer), peer)) {
            socket.set_option(tcp::no_delay(true), ep_ec);
            std::shared_ptr<HttpSessionBase> session;
            if (!tls) {
                session = std::make_shared<HttpSession<beast::tcp_stream>>(
                    shared_from_this(), conn_strand, std::move(socket), peer, std::move(place));
            } else if (auto context = tls->Current()) {
                session = std::make_shared<HttpSession<TlsLayer>>(shared_from_this(), conn_strand, std::move(socket),
                                                                  peer, std::move(place),
                                                                  std::move(context));
            }
            if (session && Register(session)) session->Start();
        } else {
            Refuse(socket);
        }
    }
    DoAccept();
}

std::shared_ptr<ConnectionPlace> HttpServerState::TakePlace(const std::string& key,
                                                            const tcp::endpoint& peer) {
    std::string report;
    {
        std::lock_guard lock(mu);
        std::size_t& mine = places_per_address[key];
        bool over_total = limits.max_connections > 0 && places >= limits.max_connections;
        bool over_address =
            limits.max_connections_per_address > 0 && mine >= limits.max_connections_per_address;
        if (!over_total && !over_address) {
            ++places;
            ++mine;
            return std::make_shared<ConnectionPlace>(shared_from_this(), key);
        }
        std::size_t from_peer = mine;
        if (mine == 0) places_per_address.erase(key);
        ++refused_unreported;
        auto now = std::chrono::steady_clock::now();
        if (last_refusal_report == std::chrono::steady_clock::time_point{} ||
            now - last_refusal_report >= kRefusalReportInterval) {
            report = fmt::format("{} ({} refused; {} open, {} from {})",
                                 over_total ? "too many in all" : "too many from one address",
                                 refused_unreported, places, from_peer, PlainAddress(peer).to_string());
            refused_unreported = 0;
            last_refusal_report = now;
        }
    }
    if (!report.empty()) log::Printf("HTTP: refusing connections: {}", report);
    return nullptr;
}

void HttpServerState::FreePlace(const std::string& key) {
    std::lock_guard lock(mu);
    --places;
    auto it = places_per_address.find(key);
    if (it != places_per_address.end() && --it->second == 0) places_per_address.erase(it);
}

void HttpServerState::Refuse(tcp::socket& socket) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    // A TLS client could not read a plain answer: it just sees the connection close.
    if (!ec && !tls) socket.write_some(net::buffer(kTooManyConnections.data(), kTooManyConnections.size()), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

void HttpServerState::CloseAcceptor() {
    beast::error_code ec;
    acceptor.close(ec);
    retry_timer.cancel();
    std::unique_lock lock(mu);
    acceptor_closed = true;
    ReportIfStopped(lock);
}

bool HttpServerState::Register(const std::shared_ptr<HttpSessionBase>& session) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    std::uint64_t id = ++next_id;
    sessions.emplace(id, session);
    session->SetId(id);
    return true;
}

std::pair<RemoteAddress, bool> HttpServerState::ClientOf(const net::ip::address& peer, std::uint16_t peer_port,
                                                        const HttpContext::Request& req, bool over_tls) const {
    std::shared_ptr<const TrustedProxies> trusted;
    {
        std::lock_guard lock(proxies_mu);
        trusted = proxies;
    }
    std::vector<std::string_view> forwarded_for;
    auto [it, end] = req.equal_range("X-Forwarded-For");
    for (; it != end; ++it) forwarded_for.push_back(it->value());
    BelievedClient client = BelieveClient(peer, forwarded_for, *trusted);
    RemoteAddress remote;
    remote.ip = client.address.to_string();
    remote.loopback = client.address.is_loopback();
    // The client's port is known only on its own connection.
    remote.port = client.forwarded ? 0 : peer_port;
    remote.forwarded = client.forwarded;
    remote.peer_ip = peer.to_string();
    bool secure = over_tls;
    if (!trusted->empty() && trusted->Contains(peer)) {
        // The proxy's word on its own connection from the client; the last one is the proxy's.
        auto [pit, pend] = req.equal_range("X-Forwarded-Proto");
        std::string_view proto;
        for (; pit != pend; ++pit) proto = pit->value();
        if (beast::iequals(proto, "https")) secure = true;
    }
    return {std::move(remote), secure};
}

void HttpServerState::Unregister(std::uint64_t id) {
    std::unique_lock lock(mu);
    sessions.erase(id);
    ReportIfStopped(lock);
}

void HttpServerState::ReportIfStopped(std::unique_lock<std::mutex>& lock) {
    if (!stopping || !acceptor_closed || !sessions.empty() || stop_reported) return;
    stop_reported = true;
    std::function<void()> done = std::move(on_stopped);
    lock.unlock();
    if (done) done();
}

}  // namespace detail

HttpServer::HttpServer(net::io_context& ioc, Router& router, HttpServerLimits limits)
    : state_(std::make_shared<detail::HttpServerState>(ioc, router, limits)) {}

HttpServer::~HttpServer() {
    Stop();
}

HttpServerLimits HttpServerLimitsFrom(const configs::WebserverSettings& settings) {
    HttpServerLimits limits;
    limits.max_connections = static_cast<std::size_t>(settings.HttpMaxConnections);
    limits.max_connections_per_address = static_cast<std::size_t>(settings.HttpMaxConnectionsPerAddress);
    limits.idle_timeout = std::chrono::seconds(settings.HttpIdleTimeout);
    limits.header_timeout = std::chrono::seconds(settings.HttpHeaderTimeout);
    return limits;
}

void HttpServer::SetLimits(HttpServerLimits limits) {
    if (state_->acceptor.is_open()) throw std::logic_error("HttpServer::SetLimits after Listen");
    state_->limits = limits;
}

void HttpServer::UseTls(std::shared_ptr<const TlsServerContext> tls) {
    if (state_->acceptor.is_open()) throw std::logic_error("HttpServer::UseTls after Listen");
    state_->tls = std::move(tls);
}

void HttpServer::RedirectToHttps(std::string https_port) {
    if (state_->acceptor.is_open()) throw std::logic_error("HttpServer::RedirectToHttps after Listen");
    state_->https_redirect_port = std::move(https_port);
}

void HttpServer::SetTrustedProxies(std::shared_ptr<const TrustedProxies> proxies) {
    if (!proxies) proxies = std::make_shared<const TrustedProxies>();
    std::lock_guard lock(state_->proxies_mu);
    state_->proxies.swap(proxies);
}

std::uint16_t HttpServer::port() const {
    return state_->port.load();
}

Error HttpServer::Listen(const std::string& address, const std::string& port) {
    auto& st = *state_;
    if (st.acceptor.is_open()) throw std::logic_error("HttpServer::Listen called twice");
    {
        std::lock_guard lock(st.mu);
        if (st.stopping) throw std::logic_error("HttpServer::Listen after Stop");
    }
    std::string where =
        "listen tcp " + (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + port;

    beast::error_code ec;
    tcp::resolver resolver(st.ioc);
    auto results = resolver.resolve(address, port, tcp::resolver::passive, ec);
    if (ec) return Error::New(where + ": lookup: " + ErrorText(ec));
    std::vector<tcp::endpoint> candidates;
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
    // All addresses: one dual-stack IPv6 socket takes IPv4 as well, so it goes first; a named
    // host is served on its first IPv4 address, as clients try that first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const tcp::endpoint& a, const tcp::endpoint& b) {
                         return address.empty() ? (a.address().is_v6() && !b.address().is_v6())
                                                : (a.address().is_v4() && !b.address().is_v4());
                     });
    if (candidates.empty()) return Error::New(where + ": no address");

    std::string failure;
    for (const tcp::endpoint& ep : candidates) {
        const char* op = "socket";
        st.acceptor.open(ep.protocol(), ec);
        if (!ec) {
            op = "setsockopt";
            st.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec && address.empty() && ep.address().is_v6())
                st.acceptor.set_option(net::ip::v6_only(false), ec);
        }
        if (!ec) {
            op = "bind";
            st.acceptor.bind(ep, ec);
        }
        if (!ec) {
            op = "listen";
            st.acceptor.listen(net::socket_base::max_listen_connections, ec);
        }
        if (!ec) {
            st.port = st.acceptor.local_endpoint(ec).port();
            net::post(st.strand, [s = state_] { s->DoAccept(); });
            return {};
        }
        failure = where + ": " + op + ": " + ErrorText(ec);
        beast::error_code ignored;
        st.acceptor.close(ignored);
    }
    return Error::New(failure);
}

void HttpServer::Stop(std::function<void()> on_stopped) {
    auto& st = *state_;
    std::vector<std::shared_ptr<detail::HttpSessionBase>> live;
    {
        std::lock_guard lock(st.mu);
        if (st.stopping) return;
        st.stopping = true;
        st.on_stopped = std::move(on_stopped);
        for (auto& [id, weak] : st.sessions) {
            if (auto s = weak.lock()) live.push_back(std::move(s));
        }
    }
    for (auto& s : live) s->Stop();
    live.clear();
    net::post(st.strand, [s = state_] { s->CloseAcceptor(); });
}

}  // namespace quodex::web
