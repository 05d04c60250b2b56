// What WebSocket clients send: frames, fragmented and compressed messages, and the compressed
// messages the server sends them.
//
// Input: the first byte chooses how the rest is read (permessage-deflate agreed or not, the client
// keeping its compression context, the bytes given whole or in small pieces); the rest is the
// client's byte stream. The same bytes are also a message the server compresses.
// Oracles:
//  - the reader never takes more than it was given, never asks for bytes it already has, delivers
//    no message above the limit, and once it has failed it stays failed;
//  - the same stream read whole and in pieces gives the same events;
//  - a compressed message inflates back to its bytes, and framed and masked as a client would send
//    it, is read back as that message (or refused as text that is not UTF-8);
//  - inflating arbitrary bytes ends with a result within the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "websocket/frame.hpp"
#include "websocket/message_reader.hpp"
#include "websocket/permessage_deflate.hpp"

namespace {

using namespace quodex::websocket;
using quodex::fuzz::Show;

constexpr std::size_t kMax = 4096;

struct Seen {
    ReadEvent::Kind kind;
    std::string payload;
    std::uint16_t code;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> Read(std::string_view stream, bool deflate, bool keep, std::size_t piece) {
    MessageReader reader(kMax, deflate, keep);
    std::vector<Seen> seen;
    std::string buf;
    bool failed = false;
    for (std::size_t given = 0; given < stream.size();) {
        std::size_t step = std::min(piece, stream.size() - given);
        buf.append(stream.substr(given, step));
        given += step;
        for (;;) {
            std::size_t used = 0;
            ReadEvent e = reader.Next(buf.data(), buf.size(), used);
            FUZZ_CHECK(used <= buf.size(), Show(stream));
            buf.erase(0, used);
            if (failed) {
                FUZZ_CHECK(e.kind == ReadEvent::kFail, "a failed reader read on: " + Show(stream));
                return seen;
            }
            if (e.kind == ReadEvent::kNeedMore) {
                FUZZ_CHECK(e.need > buf.size(), "asked for bytes it has: " + Show(stream));
                break;
            }
            if (e.kind == ReadEvent::kMessage) FUZZ_CHECK(e.payload.size() <= kMax, Show(stream));
            if (e.kind == ReadEvent::kPing) FUZZ_CHECK(e.payload.size() <= 125, Show(stream));
            failed = e.kind == ReadEvent::kFail;
            seen.push_back({e.kind, std::move(e.payload), e.code});
        }
    }
    return seen;
}

std::string MaskedFrame(std::uint8_t first, std::string_view payload) {
    std::string f = BuildFrame(Opcode::kText, payload);
    f[0] = static_cast<char>(first);
    f[1] = static_cast<char>(f[1] | 0x80);
    const std::size_t header = f.size() - payload.size();
    const char key[4] = {'\x5a', '\x01', '\xc3', '\x77'};
    f.insert(header, key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f[header + 4 + i] ^= key[i & 3];
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quodex::fuzz::SilenceLog();
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool deflate = mode & 1, keep = mode & 2;

    auto whole = Read(rest, deflate, keep, rest.size() + 1);
    auto pieces = Read(rest, deflate, keep, 1 + (mode >> 4));
    FUZZ_CHECK(whole == pieces, "pieces read differently: " + Show(rest));

    Inflater inflater(keep);
    std::string out;
    if (inflater.Inflate(rest, kMax, out) == Inflater::Result::kOk)
        FUZZ_CHECK(out.size() <= kMax, Show(rest));

    if (rest.size() <= kMax) {
        std::string compressed = DeflateMessage(rest);
        Inflater fresh(false);
        std::string back;
        FUZZ_CHECK(fresh.Inflate(compressed, kMax, back) == Inflater::Result::kOk && back == rest,
                   "no way back: " + Show(rest));
        auto events = Read(MaskedFrame(0xC1, compressed), true, false, compressed.size() + 16);
        FUZZ_CHECK(events.size() == 1, Show(rest));
        if (ValidUtf8(rest))
            FUZZ_CHECK(events[0].kind == ReadEvent::kMessage && events[0].payload == rest, Show(rest));
        else
            FUZZ_CHECK(events[0].kind == ReadEvent::kFail && events[0].code == close_code::kInvalidData,
                       Show(rest));
    }
    return 0;
}
