/*
 * Turns Asio's and Beast's asynchronous calls into blocking ones for the tests. The connection
 * object connects in its constructor and keeps a failure as text, which Request later hands back
 * as the reply's error. Request then writes and reads in two separate runs of the private
 * io_context; each completion handler stores its error in a shared field that Run returns. Bytes
 * read past one reply stay in the connection's buffer for the next call. RawExchange goes around
 * the HTTP layer and works with an io_context of its own.
 */
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cctype>
#include <functional>

namespace quodex::testing {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Async operations run to completion on a private io_context: only they honour the stream's
// timeout.
struct HttpClientConnection::Impl {
    net::io_context ioc;
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
    std::string connect_error;

    beast::error_code Run() {
        // A context whose run() has finished stays stopped, and the next run() would return at
        // once without calling a handler. Restarting first lets one context serve operation after
        // operation.
        ioc.restart();
        ioc.run();
        return last;
    }
    // Result of the latest operation. Its handler must set this before Run returns, or Run would
    // report the result of an earlier one.
    beast::error_code last;

    void Connect(std::uint16_t port, const std::string& local_bind_address,
                 std::chrono::milliseconds timeout) {
        beast::error_code ec;
        auto& sock = stream.socket();
        sock.open(tcp::v4(), ec);
        // Binding needs an open socket, hence the explicit open above. Port 0 lets the system pick
        // a free client port.
        if (!ec && !local_bind_address.empty()) {
            sock.bind(tcp::endpoint(net::ip::make_address(local_bind_address, ec), 0), ec);
        }
        if (ec) {
            connect_error = "connect: " + ec.message();
            return;
        }
        // The deadline has to be set before the operation starts; it then covers what follows
        // until it is set again.
        stream.expires_after(timeout);
        stream.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port),
                             [this](beast::error_code e) { last = e; });
        if (auto e = Run()) connect_error = "connect: " + e.message();
    }
};

HttpClientConnection::HttpClientConnection(std::uint16_t port, const std::string& local_bind_address)
    : impl_(std::make_unique<Impl>()) {
    impl_->Connect(port, local_bind_address, kHttpClientTimeout);
}

HttpClientConnection::~HttpClientConnection() = default;

const std::string& HttpClientConnection::connect_error() const {
    return impl_->connect_error;
}

std::uint16_t HttpClientConnection::local_port() const {
    beast::error_code ec;
    // Without a local endpoint the call yields a default one, so the result is 0 rather than an
    // exception.
    return impl_->stream.socket().local_endpoint(ec).port();
}

HttpReply HttpClientConnection::Request(const std::string& target, const HttpHeaders& headers,
                                        const std::string& method, const std::string& body) {
    HttpReply reply;
    if (!impl_->connect_error.empty()) {
        reply.error = impl_->connect_error;
        return reply;
    }
    beast::error_code ec;
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    // Host is set before the caller's headers, and set() replaces an existing field, so a test can
    // send a Host of its own.
    req.set(http::field::host,
            "127.0.0.1:" + std::to_string(impl_->stream.socket().remote_endpoint(ec).port()));
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    // Adds Content-Length once the body is in place. A POST or PUT with an empty body still
    // announces length 0, while a plain GET carries no length.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();

    impl_->stream.expires_after(kHttpClientTimeout);
    http::async_write(impl_->stream, req, [this](beast::error_code e, std::size_t) { impl_->last = e; });
    if (auto e = impl_->Run()) {
        reply.error = "write: " + e.message();
        return reply;
    }
    http::response_parser<http::string_body> parser;
    // Raises the parser's limit to 64 MiB (67108864 bytes); a larger body ends in a read error.
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD reply may state a Content-Length although no body follows. Without skip the parser
    // would wait for those bytes until the timeout.
    if (method == "HEAD") parser.skip(true);
    // Reading gets a fresh ten seconds, so a whole Request can take up to about twenty.
    impl_->stream.expires_after(kHttpClientTimeout);
    http::async_read(impl_->stream, impl_->buffer, parser,
                     [this](beast::error_code e, std::size_t) { impl_->last = e; });
    if (auto e = impl_->Run()) {
        reply.error = "read: " + e.message();
        return reply;
    }
    auto res = parser.release();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
        std::string name = Lower(field.name_string());
        // The first value creates the entry and later ones are appended: Set-Cookie lines a=1 and
        // b=2 become "a=1\nb=2" under "set-cookie".
        auto [it, inserted] = reply.headers.try_emplace(name, field.value());
        if (!inserted) it->second.append("\n").append(field.value());
    }
    reply.body = std::move(res.body());
    return reply;
}

bool HttpClientConnection::WaitForClose(std::chrono::milliseconds timeout) {
    if (!impl_->connect_error.empty()) return false;
    // Bytes left in the buffer came from the server after its last reply.
    if (impl_->buffer.size() > 0) return false;
    char byte;
    std::size_t got = 0;
    impl_->stream.expires_after(timeout);
    impl_->stream.async_read_some(net::buffer(&byte, 1), [this, &got](beast::error_code e, std::size_t n) {
        impl_->last = e;
        got = n;
    });
    beast::error_code e = impl_->Run();
    // An end of stream or a reset counts as closed; a received byte or a timeout does not. The
    // stream closes its own socket on a timeout, so the connection can't be used after one.
    return got == 0 && e && e != beast::error::timeout;
}

HttpReply HttpGet(std::uint16_t port, const std::string& target, const HttpHeaders& headers,
                  const std::string& method, const std::string& body, const std::string& local_bind_address) {
    HttpClientConnection conn(port, local_bind_address);
    return conn.Request(target, headers, method, body);
}

std::string RawExchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    std::string received;
    std::array<char, 4096> chunk;
    stream.expires_after(timeout);

    // Appends first and checks the error second, then passes itself on for the next read. The
    // locals it refers to stay alive because ioc.run() returns after the chain has ended.
    std::function<void(beast::error_code, std::size_t)> on_read = [&](beast::error_code ec, std::size_t n) {
        received.append(chunk.data(), n);
        if (ec) return;
        stream.async_read_some(net::buffer(chunk), on_read);
    };
    stream.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port),
                         [&](beast::error_code ec) {
                             // With no further work queued, run() returns and the caller gets an
                             // empty string, the same as from a server that closes without
                             // answering.
                             if (ec) return;
                             // Read while writing: a server that answers early must not block our write.
                             stream.async_read_some(net::buffer(chunk), on_read);
                             net::async_write(stream, net::buffer(bytes.data(), bytes.size()),
                                              [](beast::error_code, std::size_t) {});
                         });
    ioc.run();
    return received;
}

}  // namespace quodex::testing
