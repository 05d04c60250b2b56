#pragma once
// Compressed messages (RFC 7692). The server never keeps its compression context between
// messages: a broadcast is compressed once and the same bytes suit every connection that
// agreed to the extension, whatever it was sent before.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quodex::websocket {

struct DeflateAgreement {
    // The client promised to compress each of its messages on its own; otherwise its messages
    // may refer back to earlier ones and the inflate state has to be kept.
    bool client_no_context_takeover = false;
    std::string response;  // the Sec-WebSocket-Extensions value to answer with
};

// The first permessage-deflate offer of a Sec-WebSocket-Extensions header that this server can
// honour; nothing when there is none.
std::optional<DeflateAgreement> NegotiateDeflate(std::string_view extensions);

// `payload` compressed as one message without context (the trailing 00 00 FF FF taken off).
std::string DeflateMessage(std::string_view payload);

// Inflates the messages of one connection.
class Inflater {
  public:
    enum class Result { kOk, kCorrupt, kTooBig };

    explicit Inflater(bool keep_context);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates one whole message into `out`; more than `max` bytes of it is kTooBig.
    Result Inflate(std::string_view compressed, std::size_t max, std::string& out);

  private:
    struct State;
    bool keep_context_;
    std::unique_ptr<State> state_;  // only while a context is kept (or during one message)
};

}  // namespace quodex::websocket
