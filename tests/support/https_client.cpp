/*
 * Runs TLS clients against a local server, each on its own io_context that is driven until the
 * current step ends. ClientContext turns the options into trust and version settings, and
 * Handshake connects and negotiates TLS for the three clients. ProbeTls stops there, HttpsGet
 * sends one request, and WssClient adds the WebSocket upgrade and keeps the connection for further
 * messages. Errors travel as text, with an empty string meaning success.
 */
#include "support/https_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cctype>

namespace quodex::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using TlsLayer = ssl::stream<beast::tcp_stream>;

// Applies per phase, not per call: TCP connect and TLS handshake share one period, and the HTTP
// exchange or the WebSocket upgrade gets another.
constexpr std::chrono::seconds kTimeout{10};

// The context is built anew for each connection, so options of one test don't reach another. An
// unreadable ca_file makes load_verify_file throw instead of giving an error text.
std::shared_ptr<ssl::context> ClientContext(const TlsClientOptions& o) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (o.max_version != 0) {
        // Old protocol versions are below OpenSSL's default security level: allow them here,
        // so that only the server can refuse.
        SSL_CTX_set_security_level(ctx->native_handle(), 0);
        // The lower bound is opened up too, otherwise a default minimum above max_version would
        // leave nothing to offer. With TLS1_1_VERSION as the maximum, the client offers TLS 1.0
        // and 1.1.
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx->native_handle(), o.max_version);
        SSL_CTX_set_cipher_list(ctx->native_handle(), "DEFAULT:@SECLEVEL=0");
    }
    ctx->load_verify_file(o.ca_file);
    // Asio's default is to verify nothing, so a certificate from an unknown root would pass
    // without this.
    ctx->set_verify_mode(ssl::verify_peer);
    // Verifying the chain says nothing about the name. With check_name off, a certificate for
    // another host is accepted as long as ca_file vouches for it.
    if (o.check_name) ctx->set_verify_callback(ssl::host_name_verification("localhost"));
    return ctx;
}

// For errors from OpenSSL the bare reason replaces the longer message. The result is never empty,
// because callers take an empty string for success.
std::string Describe(const beast::error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == net::error::get_ssl_category()) {
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) text = reason;
    }
    return text.empty() ? "error" : text;
}

// Connects and shakes hands; runs `ioc` until done or out of time.
std::string Handshake(net::io_context& ioc, TlsLayer& stream, std::uint16_t port) {
    beast::error_code result = net::error::timed_out;
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_after(kTimeout);
    // The name goes out in the first handshake message, so it must be set before the handshake
    // starts. The connection is made by address, which alone would tell the server no name.
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    tcp_layer.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                            [&](beast::error_code ec) {
                                if (ec) {
                                    result = ec;
                                    return;
                                }
                                // Started from the connect handler, since TLS needs the open
                                // connection. It still counts against the deadline set before
                                // connecting.
                                stream.async_handshake(ssl::stream_base::client,
                                                       [&](beast::error_code hec) { result = hec; });
                            });
    ioc.run();
    // Lets the caller run further operations on the same context, which is stopped after run().
    ioc.restart();
    return result ? Describe(result) : "";
}

std::string SerialOf(SSL* ssl) {
    // This call adds a reference, which X509_free gives back at the end. The serial number is
    // borrowed from the certificate and must not be freed.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) return "";
    std::string out;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr)) {
        // The hexadecimal text has two digits per byte, so a serial of 10 gives "0A". OpenSSL
        // allocates it, hence OPENSSL_free.
        if (char* hex = BN_bn2hex(bn)) {
            out = hex;
            OPENSSL_free(hex);
        }
        BN_free(bn);
    }
    X509_free(cert);
    return out;
}

}  // namespace

TlsHandshake ProbeTls(std::uint16_t port, const TlsClientOptions& options) {
    net::io_context ioc;
    auto ctx = ClientContext(options);
    TlsLayer stream(ioc, *ctx);
    TlsHandshake out;
    out.error = Handshake(ioc, stream, port);
    // Version and serial describe a finished handshake, so after a failure they stay empty.
    if (out.error.empty()) {
        out.version = SSL_get_version(stream.native_handle());
        out.serial = SerialOf(stream.native_handle());
    }
    return out;
}

HttpReply HttpsGet(std::uint16_t port, const std::string& target, const TlsClientOptions& options,
                   const HttpHeaders& headers, const std::string& method, const std::string& body) {
    net::io_context ioc;
    auto ctx = ClientContext(options);
    TlsLayer stream(ioc, *ctx);
    HttpReply reply;
    reply.error = Handshake(ioc, stream, port);
    if (!reply.error.empty()) return reply;

    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "localhost:" + std::to_string(port));
    for (const auto& [name, value] : headers) req.set(name, value);
    if (!body.empty()) req.body() = body;
    // Must follow the body and the headers, since it derives the length from the body and replaces
    // a length the caller set.
    req.prepare_payload();
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code result = net::error::timed_out;
    // Set once for writing and reading together: a write that takes four seconds leaves six for
    // the reply.
    beast::get_lowest_layer(stream).expires_after(kTimeout);
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) {
            result = ec;
            return;
        }
        http::async_read(stream, buffer, res, [&](beast::error_code rec, std::size_t) { result = rec; });
    });
    ioc.run();
    if (result) {
        reply.error = Describe(result);
        return reply;
    }
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Repeated headers share one entry, with a line break between the values.
        auto& slot = reply.headers[name];
        if (!slot.empty()) slot += "\n";
        slot += std::string(field.value());
    }
    reply.body = res.body();
    return reply;
}

// The order of members matters: the stream uses the io_context and the TLS context, and members
// are destroyed in reverse, so it goes first.
struct WssClient::Impl {
    net::io_context ioc;
    std::shared_ptr<ssl::context> ctx;
    std::unique_ptr<ws::stream<TlsLayer>> stream;
    beast::flat_buffer buffer;
};

WssClient::WssClient() : impl_(std::make_unique<Impl>()) {}

WssClient::~WssClient() {
    // The stream is null until Connect has been called. The TCP socket is closed directly, without
    // a WebSocket close frame or a TLS shutdown.
    if (impl_->stream) {
        beast::error_code ignored;
        beast::get_lowest_layer(*impl_->stream).socket().close(ignored);
    }
}

std::string WssClient::Connect(std::uint16_t port, const std::string& target, const HttpHeaders& headers,
                               const TlsClientOptions& options) {
    impl_->ctx = ClientContext(options);
    impl_->stream = std::make_unique<ws::stream<TlsLayer>>(impl_->ioc, *impl_->ctx);
    auto& s = *impl_->stream;
    if (auto err = Handshake(impl_->ioc, s.next_layer(), port); !err.empty()) return err;
    // Handshake left a ten-second deadline on the TCP layer. It would otherwise run out during a
    // later read and close a healthy connection.
    beast::get_lowest_layer(s).expires_never();
    // The stream keeps the decorator and calls it when it builds the upgrade request, so the
    // headers are captured by copy.
    s.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // Remains the answer when run_for returns before the handler has been called.
    beast::error_code result = net::error::timed_out;
    s.async_handshake("localhost:" + std::to_string(port), target, [&](beast::error_code ec) { result = ec; });
    impl_->ioc.run_for(kTimeout);
    impl_->ioc.restart();
    return result ? Describe(result) : "";
}

// The deadline covers the whole search and doesn't start again with each message. Messages without
// the needle are dropped, so a later call can't find them. Connect must have created the stream
// first.
std::optional<std::string> WssClient::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto& s = *impl_->stream;
    while (std::chrono::steady_clock::now() < deadline) {
        bool done = false;
        beast::error_code result;
        s.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // One message can take several handlers, so the loop goes on until the read itself
            // reports back. A context that ran out of work is restarted, or it would return at
            // once.
            impl_->ioc.run_one_until(deadline);
            if (impl_->ioc.stopped()) impl_->ioc.restart();
        }
        if (!done) {
            // Out of time: the read is abandoned with the connection.
            beast::error_code ignored;
            beast::get_lowest_layer(s).socket().close(ignored);
            // Closing the socket makes the pending read fail. Running on lets its handler finish
            // while the locals it writes to still exist.
            impl_->ioc.run_for(std::chrono::seconds(1));
            return std::nullopt;
        }
        if (result) return std::nullopt;
        std::string message = beast::buffers_to_string(impl_->buffer.data());
        // Reads append to the buffer, so without this the next message would begin with the
        // current one.
        impl_->buffer.consume(impl_->buffer.size());
        if (message.find(needle) != std::string::npos) return message;
    }
    return std::nullopt;
}

bool WssClient::Send(const std::string& text) {
    beast::error_code result = net::error::timed_out;
    // Marks the message as text rather than binary. As with reading, the stream must exist, so
    // Connect comes first.
    impl_->stream->text(true);
    impl_->stream->async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) { result = ec; });
    impl_->ioc.run_for(kTimeout);
    impl_->ioc.restart();
    return !result;
}

}  // namespace quodex::testing
