/*
 * Answers an upgrade request with a whole HTTP response, either 101 or a refusal. AnswerUpgrade
 * checks method, HTTP version, upgrade headers, key and WebSocket version in turn, and the first
 * failure goes out through Refuse. An accepted answer carries the accept value and, if
 * NegotiateDeflate agrees to an offer, that agreement too.
 */
#include "websocket/handshake.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace quodex::websocket {
namespace {

namespace http = boost::beast::http;

// `extra_header` must bring its own CRLF; `accepted` stays false.
HandshakeAnswer Refuse(std::string_view status, std::string_view extra_header = {}) {
    HandshakeAnswer a;
    a.response = "HTTP/1.1 ";
    a.response.append(status).append("\r\n");
    a.response.append(extra_header);
    a.response.append("Connection: close\r\nContent-Length: 0\r\n\r\n");
    return a;
}

}  // namespace

HandshakeAnswer AnswerUpgrade(const web::HttpContext::Request& request) {
    if (request.method() != http::verb::get || request.version() < 11 ||
        !boost::beast::websocket::is_upgrade(request))
        return Refuse("400 Bad Request");
    std::string_view key = request[http::field::sec_websocket_key];
    // The accept value is computed in fixed-size buffers, so a longer key is refused first.
    if (key.empty() || key.size() > boost::beast::websocket::detail::sec_ws_key_type::static_capacity)
        return Refuse("400 Bad Request");
    std::string_view version = request[http::field::sec_websocket_version];
    if (version.empty()) return Refuse("400 Bad Request");
    // The 426 names the version spoken here, so the client can try again with it.
    if (version != "13") return Refuse("426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n");

    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    HandshakeAnswer a;
    a.accepted = true;
    a.response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: ";
    a.response.append(accept.data(), accept.size()).append("\r\n");
    // The header may come several times; its values are joined in order into one list, as if sent
    // on one line.
    auto [it, end] = request.equal_range(http::field::sec_websocket_extensions);
    std::string offers;
    for (; it != end; ++it) {
        if (!offers.empty()) offers.append(", ");
        offers.append(it->value());
    }
    if (!offers.empty()) a.deflate = NegotiateDeflate(offers);
    if (a.deflate) a.response.append("Sec-WebSocket-Extensions: ").append(a.deflate->response).append("\r\n");
    a.response.append("\r\n");
    return a;
}

}  // namespace quodex::websocket
