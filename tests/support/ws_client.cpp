/*
 * Wraps Beast's asynchronous WebSocket stream in blocking calls with time limits. No background
 * thread exists: the io_context advances only while a call such as Connect, Read or Send is inside
 * RunUntil, so completion handlers run on the caller's thread. Read and WaitForClose share one
 * pending read, whose handler leaves either a message in `received` or the `ended` flag. Connect
 * has to succeed before reading or sending can work. PortalLogin is separate and obtains a cookie
 * over plain HTTP.
 */
#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/http_client.hpp"

namespace quodex::testing {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

struct WsClient::Impl {
    // Declared before `stream`, which is built on it and must be destroyed first.
    boost::asio::io_context ioc;
    ws::stream<beast::tcp_stream> stream{ioc};
    beast::flat_buffer buffer;
    bool open = false;
    bool ended = false;
    bool reading = false;
    std::optional<std::string> received;
    int receive_buffer = 0;

    // Runs the io_context until `done` holds or time is up.
    template <class Done>
    bool RunUntil(Done done, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // The condition is tested before the clock, so a result that is already there counts even
        // with a timeout of zero.
        while (!done()) {
            // An io_context that ran out of work stays stopped and would run no later handler
            // without a restart.
            if (ioc.stopped()) ioc.restart();
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            ioc.run_one_for(left);
        }
        return true;
    }

    void StartRead() {
        // A Read that timed out leaves its async_read pending. The next Read waits for that same
        // operation, since the stream allows only one read at a time.
        if (reading || ended) return;
        reading = true;
        stream.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            reading = false;
            if (ec) {
                ended = true;
                return;
            }
            received = beast::buffers_to_string(buffer.data());
            // Empties the buffer, or the next message would be appended to this one.
            buffer.consume(buffer.size());
        });
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->stream).socket().close(ignored);
}

void WsClient::SetReceiveBuffer(int bytes) { impl_->receive_buffer = bytes; }

std::string WsClient::Connect(std::uint16_t port, const std::string& target,
                              const std::map<std::string, std::string>& headers, int* status) {
    auto& s = impl_->stream;
    auto& sock = beast::get_lowest_layer(s).socket();
    beast::error_code ec;
    sock.open(tcp::v4(), ec);
    if (ec) return ec.message();
    // Set between open and connect because TCP settles its window scaling during the connection
    // handshake.
    if (impl_->receive_buffer > 0) sock.set_option(boost::asio::socket_base::receive_buffer_size(impl_->receive_buffer));
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec.message();
    // Headers are captured by value because the stream keeps the decorator. `set` replaces a field
    // of the same name already in the request.
    s.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws::response_type res;
    bool done = false;
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
    s.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    impl_->RunUntil([&] { return done; }, std::chrono::seconds(10));
    // Without this the ten-second limit would carry over to later reads and writes on the stream.
    beast::get_lowest_layer(s).expires_never();
    // Filled in before the error checks so that a refused upgrade still reports its status, for
    // example 403. When opening or connecting the socket fails, `status` is left untouched.
    if (status != nullptr) *status = static_cast<int>(res.result_int());
    if (!done) return "handshake timed out";
    if (ec) return ec.message();
    impl_->open = true;
    return {};
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
    if (!impl_->open) return std::nullopt;
    impl_->StartRead();
    impl_->RunUntil([&] { return impl_->received.has_value() || impl_->ended; }, timeout);
    auto out = std::move(impl_->received);
    // A moved-from optional still has a value, so without the reset the next Read would return at
    // once with a stale message.
    impl_->received.reset();
    return out;
}

std::optional<std::string> WsClient::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One deadline covers all messages: with a timeout of 5 s, a message without `needle`
        // after 2 s leaves 3 s for the rest. Messages that do not match are dropped.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = Read(left);
        if (!m) return std::nullopt;
        if (m->find(needle) != std::string::npos) return m;
    }
}

bool WsClient::Send(const std::string& text) {
    if (!impl_->open || impl_->ended) return false;
    beast::error_code ec;
    bool done = false;
    impl_->stream.text(true);
    impl_->stream.async_write(boost::asio::buffer(text), [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    // A read left pending may complete in here too; its message stays in `received` for the next
    // Read.
    impl_->RunUntil([&] { return done; }, std::chrono::seconds(5));
    return done && !ec;
}

bool WsClient::WaitForClose(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!impl_->ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Called for its side effect: the read handler sets `ended` once the stream reports an
        // error or a close.
        Read(left);
    }
    return true;
}

bool WsClient::closed() const { return impl_->ended; }

// Drops the TCP connection without a WebSocket close frame. `ended` is set by hand because a
// pending read's handler runs only when the io_context does.
void WsClient::Close() {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(impl_->stream).socket().close(ignored);
    impl_->ended = true;
}

std::string PortalLogin(std::uint16_t port, const std::string& user, const std::string& password) {
    auto login = HttpGet(port, "/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, "POST",
                         "username=" + user + "&password=" + password);
    if (login.status != 200) return {};
    std::string set = login.headers["set-cookie"];
    // Keeps the name and value and cuts the attributes: "sid=abc; Path=/" becomes "sid=abc". With
    // no semicolon, find returns npos and the whole text is kept.
    return set.substr(0, set.find(';'));
}

}  // namespace quodex::testing
