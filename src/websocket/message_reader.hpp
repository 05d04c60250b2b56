#pragma once
// Reads a client's frames (RFC 6455, server side) from a byte buffer: unmasks them in place,
// joins fragmented messages, inflates compressed ones, answers what a control frame asks for,
// and turns anything a client may not send into the close code to fail the connection with.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "websocket/permessage_deflate.hpp"

namespace quodex::websocket {

struct ReadEvent {
    enum Kind {
        kNeedMore,  // `need` bytes from the start of the buffer make the next frame whole
        kFrame,     // a frame was taken that completes nothing yet (a fragment)
        kMessage,   // `payload` is a whole text or binary message
        kPing,      // `payload` is to be sent back in a pong
        kPong,
        kClose,  // the client closes with `code` (close_code::kNone without one)
        kFail,   // the client broke the protocol: close with `code`, read nothing more
    };
    Kind kind = kNeedMore;
    std::string payload;
    std::uint16_t code = 0;
    std::size_t need = 0;
};

class MessageReader {
  public:
    // `message_max`: the largest message taken (inflated size for compressed ones). `deflate`:
    // the connection agreed to permessage-deflate; `keep_context` per DeflateAgreement.
    MessageReader(std::size_t message_max, bool deflate, bool keep_context);
    ~MessageReader();
    MessageReader(MessageReader&&) noexcept;
    MessageReader& operator=(MessageReader&&) noexcept;

    // Takes at most one frame from the front of `data` (unmasking it in place); `used` is how
    // many bytes it took. After kFail nothing more is read.
    ReadEvent Next(char* data, std::size_t size, std::size_t& used);

    // Memory held between messages goes (a long message's buffer).
    void Trim();

  private:
    ReadEvent Fail(std::uint16_t code);

    std::size_t message_max_;
    bool deflate_;
    bool failed_ = false;
    bool in_message_ = false;  // a fragmented message waits for its continuation
    bool text_ = false;
    bool compressed_ = false;
    std::string message_;
    std::unique_ptr<Inflater> inflater_;
};

}  // namespace quodex::websocket
