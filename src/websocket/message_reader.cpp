/*
 * Parses client frames from the caller's buffer and joins fragments into messages. Next takes at
 * most one frame per call: it asks for more bytes through `need`, reports an event and the bytes
 * used, or fails. `in_message_`, `text_` and `compressed_` carry the state of an unfinished
 * message between calls, and `message_` its payload so far. A failure is final for the reader.
 */
#include "websocket/message_reader.hpp"

#include <algorithm>
#include <utility>

#include "websocket/frame.hpp"

namespace quodex::websocket {

// The inflater exists only with `deflate`; Next refuses RSV1 without it, so a compressed message
// never meets a null pointer.
MessageReader::MessageReader(std::size_t message_max, bool deflate, bool keep_context)
    : message_max_(message_max),
      deflate_(deflate),
      inflater_(deflate ? std::make_unique<Inflater>(keep_context) : nullptr) {}
MessageReader::~MessageReader() = default;
MessageReader::MessageReader(MessageReader&&) noexcept = default;
MessageReader& MessageReader::operator=(MessageReader&&) noexcept = default;

ReadEvent MessageReader::Fail(std::uint16_t code) {
    failed_ = true;
    message_.clear();
    ReadEvent e;
    e.kind = ReadEvent::kFail;
    e.code = code;
    return e;
}

// Between fragments the buffer holds data and must stay. Swapping with an empty string gives the
// memory back, which clear() need not do.
void MessageReader::Trim() {
    if (!in_message_ && message_.capacity() > 1024) std::string().swap(message_);
}

// `need` is a total counted from the start of the frame, so the caller keeps the bytes it has and
// calls again once there are that many.
ReadEvent MessageReader::Next(char* data, std::size_t size, std::size_t& used) {
    used = 0;
    if (failed_) return Fail(close_code::kProtocolError);
    auto need = [](std::size_t n) {
        ReadEvent e;
        e.need = n;
        return e;
    };
    if (size < 2) return need(2);
    const auto* u = reinterpret_cast<const unsigned char*>(data);
    const bool fin = u[0] & 0x80;
    const bool rsv1 = u[0] & 0x40;
    const unsigned op = u[0] & 0x0F;
    if (u[0] & 0x30) return Fail(close_code::kProtocolError);
    if (!(u[1] & 0x80)) return Fail(close_code::kProtocolError);  // clients must mask
    const bool control = op & 0x8;
    if (control) {
        if (op != 0x8 && op != 0x9 && op != 0xA) return Fail(close_code::kProtocolError);
        if (!fin || rsv1) return Fail(close_code::kProtocolError);
    } else if (op == 0x0) {
        // A continuation needs an open message, and RSV1 belongs on a message's first frame only.
        if (!in_message_ || rsv1) return Fail(close_code::kProtocolError);
    } else if (op == 0x1 || op == 0x2) {
        if (in_message_) return Fail(close_code::kProtocolError);
        if (rsv1 && !deflate_) return Fail(close_code::kProtocolError);
    } else {
        return Fail(close_code::kProtocolError);
    }

    std::uint64_t len = u[1] & 0x7F;
    std::size_t header = 2;
    if (len == 126) {
        if (size < 4) return need(4);
        len = (std::uint64_t{u[2]} << 8) | u[3];
        header = 4;
        if (len < 126) return Fail(close_code::kProtocolError);  // not the shortest form
    } else if (len == 127) {
        if (size < 10) return need(10);
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | u[i];
        header = 10;
        if ((len >> 63) != 0 || len <= 0xFFFF) return Fail(close_code::kProtocolError);
    }
    if (control && len > 125) return Fail(close_code::kProtocolError);
    // Checked before the payload has to arrive. With a limit of 1000 and 600 bytes gathered, a
    // frame of 500 exceeds the 400 left; the min keeps the subtraction from wrapping.
    if (!control && len > message_max_ - std::min<std::size_t>(message_max_, message_.size()))
        return Fail(close_code::kTooBig);
    const std::size_t mask_at = header;
    header += 4;
    if (size < header) return need(header);
    if (size - header < len) return need(header + static_cast<std::size_t>(len));

    char* payload = data + header;
    const char* key = data + mask_at;
    // Unmasks in place, so it waits until the whole frame is there: a second pass over the same
    // bytes would mask them again.
    for (std::size_t i = 0; i < len; ++i) payload[i] ^= key[i & 3];
    used = header + static_cast<std::size_t>(len);
    std::string_view body(payload, static_cast<std::size_t>(len));

    ReadEvent e;
    if (control) {
        if (op == 0x9) {
            e.kind = ReadEvent::kPing;
            e.payload.assign(body);
        } else if (op == 0xA) {
            e.kind = ReadEvent::kPong;
        } else {
            // A close body is empty or starts with a two-byte code, such as 0x03 0xE8 for 1000.
            if (body.size() == 1) return Fail(close_code::kProtocolError);
            e.kind = ReadEvent::kClose;
            e.code = close_code::kNone;
            if (body.size() >= 2) {
                e.code = static_cast<std::uint16_t>((static_cast<unsigned char>(body[0]) << 8) |
                                                    static_cast<unsigned char>(body[1]));
                if (!SendableCloseCode(e.code)) return Fail(close_code::kProtocolError);
                if (!ValidUtf8(body.substr(2))) return Fail(close_code::kInvalidData);
            }
        }
        // Control frames leave the message state alone, so one may come between two fragments.
        return e;
    }

    if (op != 0x0) {
        in_message_ = true;
        text_ = op == 0x1;
        compressed_ = rsv1;
        message_.clear();
    }
    message_.append(body);
    if (!fin) {
        e.kind = ReadEvent::kFrame;
        return e;
    }
    in_message_ = false;
    if (compressed_) {
        // The limit applies again to the inflated size, since the check above saw only compressed
        // bytes.
        switch (inflater_->Inflate(message_, message_max_, e.payload)) {
            case Inflater::Result::kOk:
                break;
            case Inflater::Result::kTooBig:
                return Fail(close_code::kTooBig);
            case Inflater::Result::kCorrupt:
                return Fail(close_code::kInvalidData);
        }
        message_.clear();
    } else {
        e.payload = std::move(message_);
        message_ = std::string();
    }
    // Checked on the whole message, because a character may be split across fragments.
    if (text_ && !ValidUtf8(e.payload)) return Fail(close_code::kInvalidData);
    e.kind = ReadEvent::kMessage;
    return e;
}

}  // namespace quodex::websocket
