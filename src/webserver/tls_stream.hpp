#pragma once
// A connection that speaks TLS, as the HTTP server hands it over on an upgrade. Only the code
// that runs such a connection includes this header: it brings in OpenSSL through Asio.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>

namespace quodex::web {

struct TlsStream {
    // The settings the connection was accepted with; declared first so that they outlive it.
    std::shared_ptr<boost::asio::ssl::context> context;
    boost::asio::ssl::stream<boost::beast::tcp_stream> stream;
};

}  // namespace quodex::web
