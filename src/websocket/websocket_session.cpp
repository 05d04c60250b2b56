/*
 * Turns a connection taken from the HTTP server into a running session. Accept picks the stream
 * type, plain TCP or TLS over it, and passes everything on to AcceptStream, which builds the
 * StreamSession and starts its handshake. The two helpers give a session its joined cookies and
 * its fallback counters.
 */
#include "websocket/websocket_session.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <utility>

#include "webserver/tls_stream.hpp"
#include "websocket/websocket_session_impl.hpp"

namespace quodex::websocket {
namespace detail {

std::string JoinedCookies(const web::HttpContext::Request& req) {
    std::string out;
    // Repeated headers "a=1" and "b=2" give "a=1; b=2"; with no Cookie header the range is empty
    // and so is the result.
    auto [it, end] = req.equal_range(boost::beast::http::field::cookie);
    for (; it != end; ++it) {
        if (!out.empty()) out.append("; ");
        out.append(it->value());
    }
    return out;
}

WebsocketStats& SpareStats() {
    // One instance for the whole process: sessions accepted with null `stats` add to the same
    // counts.
    static WebsocketStats stats;
    return stats;
}

using TlsLayer = boost::asio::ssl::stream<boost::beast::tcp_stream>;

template class StreamSession<boost::beast::tcp_stream>;
template class StreamSession<TlsLayer>;

}  // namespace detail

std::shared_ptr<WebsocketSession> WebsocketSession::Accept(web::HttpContext::TakenStream taken,
                                                           SessionHandler& handler,
                                                           const SessionLimits& limits, bool debug,
                                                           std::string remote_ip, WebsocketStats* stats) {
    if (taken.tls) {
        // The session keeps the TLS settings it was accepted with, beside its place under the
        // connection caps, for as long as it lives.
        struct Keep {
            std::shared_ptr<void> place;
            std::shared_ptr<boost::asio::ssl::context> context;
        };
        // Passed on as a shared_ptr<void>, which still destroys Keep properly, so the session's
        // single `place` pointer holds both.
        auto keep = std::make_shared<Keep>(Keep{std::move(taken.place), taken.tls->context});
        detail::TlsLayer stream = std::move(taken.tls->stream);
        return AcceptStream(std::move(stream), std::move(taken.request), std::move(keep), handler, limits, debug,
                            std::move(remote_ip), stats);
    }
    return AcceptStream(std::move(taken.stream), std::move(taken.request), std::move(taken.place), handler,
                        limits, debug, std::move(remote_ip), stats);
}

}  // namespace quodex::websocket
