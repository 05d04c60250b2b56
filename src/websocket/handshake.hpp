#pragma once
// The server's answer to a WebSocket upgrade request (RFC 6455 section 4.2.2, with the
// permessage-deflate offer of RFC 7692).
#include <optional>
#include <string>

#include "webserver/http_context.hpp"
#include "websocket/permessage_deflate.hpp"

namespace quodex::websocket {

struct HandshakeAnswer {
    bool accepted = false;
    std::string response;  // the whole HTTP response to write
    std::optional<DeflateAgreement> deflate;
};

HandshakeAnswer AnswerUpgrade(const web::HttpContext::Request& request);

}  // namespace quodex::websocket
