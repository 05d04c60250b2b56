// The end of a WebSocket session while frames are on their way: a client that leaves mid-write and
// an outbox that overflows must end the session once, and nothing may touch its frames afterwards
// (under AddressSanitizer a use after free stops the test).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/ws_client.hpp"
#include "webserver/http_context.hpp"
#include "websocket/websocket_session.hpp"

namespace quodex::websocket {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class CountingHandler final : public SessionHandler {
  public:
    void OnAccepted(const std::shared_ptr<WebsocketSession>& s) override {
        s->ReadNext();
        std::lock_guard lock(mu_);
        accepted_ = s;
        cv_.notify_all();
    }
    void OnMessage(const std::shared_ptr<WebsocketSession>& s, std::string) override { s->ReadNext(); }
    void OnClosed(const std::shared_ptr<WebsocketSession>&) override {
        std::lock_guard lock(mu_);
        ++closed_;
        cv_.notify_all();
    }

    std::shared_ptr<WebsocketSession> WaitAccepted() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 5s, [&] { return accepted_ != nullptr; });
        return std::exchange(accepted_, nullptr);
    }
    int WaitClosed(int n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return closed_ >= n; });
        return closed_;
    }
    int closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<WebsocketSession> accepted_;
    int closed_ = 0;
};

// A server side that upgrades every accepted connection into a session, on two I/O threads.
class SessionServer {
  public:
    explicit SessionServer(SessionLimits limits) : limits_(limits) {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~SessionServer() {
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Takes the next connection and answers its upgrade.
    void AcceptOne() {
        boost::beast::tcp_stream stream(asio::make_strand(ioc_));
        acceptor_.accept(stream.socket());
        boost::beast::flat_buffer buffer;
        web::HttpContext::Request request;
        boost::beast::http::read(stream, buffer, request);
        WebsocketSession::Accept({std::move(stream), std::move(request), nullptr}, handler, limits_, false);
    }

    CountingHandler handler;

  private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
    tcp::acceptor acceptor_{ioc_};
    SessionLimits limits_;
    std::vector<std::thread> threads_;
};

updates::Message Frame(std::size_t size) {
    return std::make_shared<const std::string>(size, 'f');
}

TEST(SessionEnd, EndsOnceWhateverIsInFlight) {
    struct Case {
        const char* what;
        std::size_t outbox_frames;
        bool client_leaves;  // the client resets its connection after the first frame
    };
    const Case cases[] = {
        {"outbox overflows while a write completes", 2, false},
        {"client leaves while frames are written to it", 1024, true},
    };
    for (const auto& c : cases) {
        SessionLimits limits;
        limits.outbox_frames = c.outbox_frames;
        SessionServer server(limits);
        constexpr int kRounds = 40;
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<bool> connected{false};
            std::thread client([&] {
                testing::WsClient ws;
                if (ws.Connect(server.port(), "/socket", {{"Origin", "http://pbx.example"}}) != "") return;
                connected = true;
                if (c.client_leaves) {
                    ws.Read(2s);
                    return;  // the destructor drops the connection without a closing handshake
                }
                while (ws.Read(2s)) {
                }
            });
            server.AcceptOne();
            auto session = server.handler.WaitAccepted();
            ASSERT_NE(session, nullptr) << c.what;
            // Frames keep coming from another thread, as the broadcaster sends them.
            for (int i = 0; i < 3000 && server.handler.closed() <= round; ++i)
                session->Write(Frame(i % 7 == 0 ? 64 * 1024 : 512));
            if (!c.client_leaves) session->Close();
            client.join();
            EXPECT_EQ(server.handler.WaitClosed(round + 1), round + 1) << c.what << " round " << round;
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.handler.closed(), kRounds) << c.what << ": every session ends exactly once";
    }
}

}  // namespace
}  // namespace quodex::websocket
