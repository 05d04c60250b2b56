/*
 * The constructor starts listening and runs the I/O threads; a test then calls AcceptOne, which
 * blocks on the calling thread until a client has connected and sent its upgrade request, and
 * passes the stream on to a session. The client therefore has to connect from another thread.
 * Session callbacks store what happened under the handler's mutex, and the Wait methods let the
 * test thread sleep until enough has been stored or the time runs out.
 */
#pragma once
// WebSocket sessions on a local port without the rest of the server: a handler that counts what
// the sessions report, and a server side that upgrades each accepted connection on two I/O threads.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webserver/http_context.hpp"
#include "websocket/websocket_session.hpp"

namespace quodex::websocket::fixture {

using namespace std::chrono_literals;

class CountingHandler final : public SessionHandler {
  public:
    void OnAccepted(const std::shared_ptr<WebsocketSession>& s) override {
        // Called without mu_ held, here and in OnMessage: the mutex is not recursive, and the
        // callbacks take it themselves.
        s->ReadNext();
        std::lock_guard lock(mu_);
        accepted_ = s;
        cv_.notify_all();
    }
    void OnMessage(const std::shared_ptr<WebsocketSession>& s, std::string message) override {
        {
            std::lock_guard lock(mu_);
            messages_.push_back(std::move(message));
            cv_.notify_all();
        }
        s->ReadNext();
    }
    void OnClosed(const std::shared_ptr<WebsocketSession>&) override {
        std::lock_guard lock(mu_);
        ++closed_;
        cv_.notify_all();
    }

    // Takes the session out, so the next call waits for a later one; null after 5 seconds. There
    // is one slot, so each AcceptOne needs its WaitAccepted before the next connection.
    std::shared_ptr<WebsocketSession> WaitAccepted() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 5s, [&] { return accepted_ != nullptr; });
        return std::exchange(accepted_, nullptr);
    }
    // Returns the real count, which can be below n after a timeout or above it, so a caller that
    // compares it with n also catches a session that ended twice.
    int WaitClosed(int n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return closed_ >= n; });
        return closed_;
    }
    int closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // The messages read so far, once there are `n` of them (or the wait ran out).
    std::vector<std::string> WaitMessages(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 5s, [&] { return messages_.size() >= n; });
        return messages_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<WebsocketSession> accepted_;
    std::vector<std::string> messages_;
    int closed_ = 0;
};

class SessionServer {
  public:
    explicit SessionServer(SessionLimits limits, WebsocketStats* stats = nullptr)
        : limits_(limits), stats_(stats) {
        namespace asio = boost::asio;
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        // Port 0 lets the system pick a free port, which port() then reads back.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~SessionServer() {
        // stop() ends run() even when sessions still have operations pending; the joins must come
        // before the members the threads use are destroyed.
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Takes the next connection and answers its upgrade.
    void AcceptOne() {
        // Two threads run the context, so each connection gets its own strand to keep its handlers
        // from running at the same time.
        boost::beast::tcp_stream stream(boost::asio::make_strand(ioc_));
        acceptor_.accept(stream.socket());
        stream.socket().set_option(boost::asio::ip::tcp::no_delay(true));  // as the HTTP server does
        boost::beast::flat_buffer buffer;
        web::HttpContext::Request request;
        boost::beast::http::read(stream, buffer, request);
        WebsocketSession::Accept({std::move(stream), std::move(request), nullptr}, handler, limits_, false,
                                 {}, stats_);
    }

    // Declared first and so destroyed last, after the io_context and the handlers still pending in
    // it.
    CountingHandler handler;

  private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    SessionLimits limits_;
    WebsocketStats* stats_;
    std::vector<std::thread> threads_;
};

}  // namespace quodex::websocket::fixture
