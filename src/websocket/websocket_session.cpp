#include "websocket/websocket_session.hpp"

#include <boost/beast/core/tcp_stream.hpp>

#include "websocket/websocket_session_impl.hpp"

namespace quodex::websocket {
namespace detail {

std::string JoinedCookies(const web::HttpContext::Request& req) {
    std::string out;
    auto [it, end] = req.equal_range(boost::beast::http::field::cookie);
    for (; it != end; ++it) {
        if (!out.empty()) out.append("; ");
        out.append(it->value());
    }
    return out;
}

WebsocketStats& SpareStats() {
    static WebsocketStats stats;
    return stats;
}

template class StreamSession<boost::beast::tcp_stream>;

}  // namespace detail

std::shared_ptr<WebsocketSession> WebsocketSession::Accept(web::HttpContext::TakenStream taken,
                                                           SessionHandler& handler,
                                                           const SessionLimits& limits, bool debug,
                                                           std::string remote_ip, WebsocketStats* stats) {
    return AcceptStream(std::move(taken.stream), std::move(taken.request), std::move(taken.place), handler,
                        limits, debug, std::move(remote_ip), stats);
}

}  // namespace quodex::websocket
