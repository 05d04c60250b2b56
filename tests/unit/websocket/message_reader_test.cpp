// The wire format on its own: frames the server builds, the client frames it reads (joined,
// inflated, checked), the permessage-deflate offers it takes, and text it accepts as UTF-8.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "raw_ws_client.hpp"
#include "websocket/frame.hpp"
#include "websocket/message_reader.hpp"
#include "websocket/permessage_deflate.hpp"

namespace quodex::websocket {
namespace {

using quodex::testing::ClientDeflater;
using quodex::testing::InflateMessage;
using quodex::testing::RawWsClient;

// Message limit in bytes, 65536, given to each reader here. Cases that must break it are sized
// from it, such as kMax + 1.
constexpr std::size_t kMax = 64 * 1024;

std::string Masked(std::uint8_t first, std::string_view payload) {
    return RawWsClient::Frame(first, payload);
}

// The code goes first, high byte before low: 1001 is 0x03E9, so the body starts with 03 E9 and the
// reason follows.
std::string CloseBody(std::uint16_t code, std::string_view reason = {}) {
    std::string b{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    b.append(reason);
    return b;
}

// A frame header as a hostile client might write it: first byte, then the length bytes as given,
// a mask key and no payload.
std::string RawHeader(std::uint8_t first, std::string length_bytes) {
    // The length bytes must carry the mask bit themselves: FE is that bit plus 126, FF plus 127.
    // As no payload follows, a reader has to judge such a frame by its header alone.
    std::string h{static_cast<char>(first)};
    h += length_bytes;
    h += std::string("\x01\x02\x03\x04", 4);
    return h;
}

// Every event the reader makes of `bytes`, fed whole or one byte at a time.
std::vector<ReadEvent> Feed(MessageReader& reader, const std::string& bytes, bool byte_by_byte) {
    // Plays the part of a connection's read loop: bytes are added to `buf`, Next is called until
    // it needs more, and what it used is removed from the front. Events come back in order, and
    // the list ends with the failure if there is one.
    std::vector<ReadEvent> events;
    std::string buf;
    for (std::size_t given = 0; given < bytes.size();) {
        std::size_t step = byte_by_byte ? 1 : bytes.size();
        buf.append(bytes, given, step);
        given += step;
        for (;;) {
            std::size_t used = 0;
            ReadEvent e = reader.Next(buf.data(), buf.size(), used);
            // Removed before the event is looked at, since the reader may use up bytes and still
            // ask for more. Skipping this would hand it the same bytes twice.
            buf.erase(0, used);
            if (e.kind == ReadEvent::kNeedMore) {
                // `need` is measured against what is left in the buffer. A value no larger than
                // that would make a caller wait for bytes that are already there.
                EXPECT_GT(e.need, buf.size()) << "asked for bytes it already has";
                break;
            }
            events.push_back(std::move(e));
            // A failed reader is not called again; the remaining bytes are ignored.
            if (events.back().kind == ReadEvent::kFail) return events;
        }
    }
    return events;
}

TEST(Frame, LengthTakesTheShortestFormAndFinIsAlwaysSet) {
    struct Case {
        std::size_t size;
        std::size_t header;
    };
    // The sizes sit on both sides of each step: up to 125 the length fits the second byte, up to
    // 65535 it takes two more bytes (header 4), and beyond that eight more (header 10).
    for (const Case c :
         {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}, Case{100 * 1024, 10}}) {
        std::string payload(c.size, 'a');
        std::string f = BuildFrame(Opcode::kText, payload);
        ASSERT_EQ(f.size(), c.header + c.size) << c.size;
        // 0x81 is the FIN bit 0x80 plus opcode 1 for text.
        EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x81) << c.size;
        EXPECT_EQ(f.substr(c.header), payload) << c.size;
        EXPECT_EQ(static_cast<unsigned char>(f[1]) & 0x80, 0) << "a server never masks";
    }
    // 0xC1 is FIN 0x80, RSV1 0x40 and the text opcode 1 together.
    EXPECT_EQ(static_cast<unsigned char>(BuildFrame(Opcode::kText, "x", true)[0]), 0xC1)
        << "RSV1 marks compression";
    // A close frame is 88, a body length of 2, then the code high byte first: 1009 is 0x03F1. With
    // kNone there is no code to send, so the body is empty and the length is 0.
    EXPECT_EQ(CloseFrame(close_code::kTooBig), std::string("\x88\x02\x03\xf1", 4));
    EXPECT_EQ(CloseFrame(close_code::kNone), std::string("\x88\x00", 2));
}

TEST(Frame, Utf8Check) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The surrogate case encodes U+D800 and the one above the range U+110000, each the first value
    // past a limit. The bad byte after "abcdefgh" is the ninth, so a check that takes eight ASCII
    // bytes at a time must still look at the rest.
    const Case cases[] = {
        {"", true},
        {"plain ascii that is longer than eight bytes", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e", true},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"abcdefgh\xff", false},
        {"\xe2\x82", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.text;
}

TEST(MessageReader, ForbiddenFramesFailWithTheirCloseCode) {
    struct Case {
        const char* what;
        std::string bytes;
        std::uint16_t code;
        // Turns compression on in the reader. The RSV1 cases on a continuation and a ping need it,
        // so that they fail for where the bit stands and not because compression is off.
        bool deflate = false;
    };
    // Repeated letters shrink to a small frame well under kMax, so the limit can be broken only by
    // the inflated size.
    std::string bomb_source(kMax + 1000, 'z');
    ClientDeflater bomb_deflater(false);
    // In the first byte 0x80 is FIN, 0x40, 0x20 and 0x10 are RSV1 to RSV3, and the low four bits
    // are the opcode; 0xA1 is thus a final text frame with RSV2 set. Length bytes that hold zeros
    // are given an explicit size, because a plain literal would end at the first one. The terabyte
    // length is 2 to the power 40 and must be refused from the header. The two fragments are 32768
    // and 32769 bytes, one over the limit only when added up.
    const Case cases[] = {
        {"unmasked frame", RawWsClient::Frame(0x81, "hi", false), close_code::kProtocolError},
        {"RSV2", Masked(0xA1, "hi"), close_code::kProtocolError},
        {"RSV3", Masked(0x91, "hi"), close_code::kProtocolError},
        {"RSV1 without deflate", Masked(0xC1, "hi"), close_code::kProtocolError},
        {"RSV1 on a continuation", Masked(0x01, "a") + Masked(0xC0, "b"), close_code::kProtocolError, true},
        {"RSV1 on a ping", Masked(0xC9, ""), close_code::kProtocolError, true},
        {"reserved data opcode", Masked(0x83, "hi"), close_code::kProtocolError},
        {"reserved control opcode", Masked(0x8B, ""), close_code::kProtocolError},
        {"continuation without a message", Masked(0x80, "hi"), close_code::kProtocolError},
        {"new message inside a fragmented one", Masked(0x01, "a") + Masked(0x81, "b"),
         close_code::kProtocolError},
        {"ping over 125 bytes", Masked(0x89, std::string(126, 'p')), close_code::kProtocolError},
        {"fragmented ping", Masked(0x09, "p"), close_code::kProtocolError},
        {"16-bit length below 126", RawHeader(0x81, std::string("\xfe\x00\x05", 3)),
         close_code::kProtocolError},
        {"64-bit length below 65536", RawHeader(0x81, std::string("\xff\0\0\0\0\0\0\0\x05", 9)),
         close_code::kProtocolError},
        {"64-bit length with the top bit", RawHeader(0x81, std::string("\xff\x80\0\0\0\0\0\0\0", 9)),
         close_code::kProtocolError},
        {"64-bit length of a terabyte", RawHeader(0x81, std::string("\xff\0\0\x01\0\0\0\0\0", 9)),
         close_code::kTooBig},
        {"message over the limit", Masked(0x81, std::string(kMax + 1, 'a')), close_code::kTooBig},
        {"fragments over the limit",
         Masked(0x01, std::string(kMax / 2, 'a')) + Masked(0x80, std::string(kMax / 2 + 1, 'a')),
         close_code::kTooBig},
        {"text that is not UTF-8", Masked(0x81, "caf\xc3"), close_code::kInvalidData},
        {"close with one byte", Masked(0x88, "\x03"), close_code::kProtocolError},
        {"close with code 1005", Masked(0x88, CloseBody(1005)), close_code::kProtocolError},
        {"close with code 999", Masked(0x88, CloseBody(999)), close_code::kProtocolError},
        {"close reason not UTF-8", Masked(0x88, CloseBody(1000, "\xff")), close_code::kInvalidData},
        {"compressed garbage", Masked(0xC1, "\xff\xff\xff\xff\xff"), close_code::kInvalidData, true},
        {"compressed over the limit", Masked(0xC1, bomb_deflater.Compress(bomb_source)), close_code::kTooBig,
         true},
    };
    for (const auto& c : cases) {
        for (bool byte_by_byte : {false, true}) {
            // A new reader for each run, so no half-read message or failure carries over from the
            // case before.
            MessageReader reader(kMax, c.deflate, false);
            auto events = Feed(reader, c.bytes, byte_by_byte);
            ASSERT_FALSE(events.empty()) << c.what;
            // Feed stops at a failure, so it has to be the last event.
            EXPECT_EQ(events.back().kind, ReadEvent::kFail) << c.what;
            EXPECT_EQ(events.back().code, c.code) << c.what;
            // A first fragment may still show up as kFrame before the failure; what must not
            // appear is a finished message.
            for (std::size_t i = 0; i + 1 < events.size(); ++i)
                EXPECT_NE(events[i].kind, ReadEvent::kMessage)
                    << c.what << ": nothing is delivered before the failure";
        }
    }
}

TEST(MessageReader, JoinsFragmentsAroundControlFrames) {
    // A text message in three fragments, 0x01, 0x00 and the final 0x80, with a ping and a pong
    // between them. Control frames may come inside a fragmented message and must not disturb the
    // text collected so far.
    const std::string bytes = Masked(0x01, "Hel") + Masked(0x89, "are you there") + Masked(0x00, "lo, ") +
                              Masked(0x8A, "") + Masked(0x80, "caf\xc3\xa9") + Masked(0x81, "next") +
                              Masked(0x88, CloseBody(1001, "bye"));
    for (bool byte_by_byte : {false, true}) {
        MessageReader reader(kMax, false, false);
        auto events = Feed(reader, bytes, byte_by_byte);
        std::vector<ReadEvent::Kind> kinds;
        for (const auto& e : events) kinds.push_back(e.kind);
        // Seven frames give seven events. A fragment that does not finish its message is reported
        // as kFrame with no text to deliver; the final one brings the joined message.
        const std::vector<ReadEvent::Kind> expected = {
            ReadEvent::kFrame,   ReadEvent::kPing,    ReadEvent::kFrame, ReadEvent::kPong,
            ReadEvent::kMessage, ReadEvent::kMessage, ReadEvent::kClose};
        ASSERT_EQ(kinds, expected) << byte_by_byte;
        EXPECT_EQ(events[1].payload, "are you there");
        EXPECT_EQ(events[4].payload, "Hello, caf\xc3\xa9") << "a character split between fragments is fine";
        EXPECT_EQ(events[5].payload, "next");
        EXPECT_EQ(events[6].code, 1001);
    }
    MessageReader reader(kMax, false, false);
    // An empty close body is allowed and reads as kNone, unlike a body of one byte, which is a
    // protocol error.
    auto events = Feed(reader, Masked(0x88, ""), false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ReadEvent::kClose);
    EXPECT_EQ(events[0].code, close_code::kNone);
}

TEST(MessageReader, InflatesCompressedMessagesWithAndWithoutContext) {
    const std::vector<std::string> texts = {
        R"({"Action":"Dial","Number":"201","Account":"201"})",
        R"({"Action":"Dial","Number":"202","Account":"201"})",  // refers back to the first with a kept
                                                                // context
        R"({"Action":"Hangup","Channel":"SIP/201-00000001"})"};
    for (bool keep : {false, true}) {
        // Both ends must agree on `keep`. With a kept context a message may point back into
        // earlier ones, so a reader that dropped its window could not inflate it.
        ClientDeflater client(keep);
        MessageReader reader(kMax, true, keep);
        std::string bytes;
        // Messages are compressed in the order they are sent; with a kept context any other order
        // would break the references between them.
        for (const auto& t : texts) bytes += Masked(0xC1, client.Compress(t));
        // A compressed message in fragments: RSV1 on the first only.
        std::string long_text(5000, 'q');
        std::string compressed = client.Compress(long_text);
        // 0x41 is text with RSV1 and without FIN; the later frames leave RSV1 out, since the bit
        // speaks for the whole message. Cutting at byte 8 needs at least 8 compressed bytes, as
        // substr throws when it starts past the end.
        bytes += Masked(0x41, compressed.substr(0, 3)) + Masked(0x00, compressed.substr(3, 5)) +
                 Masked(0x80, compressed.substr(8));
        // Compression is chosen for each message, so a frame without RSV1 must be taken as it is
        // even though the reader has compression on.
        bytes += Masked(0x81, "plain between compressed ones");
        bytes += Masked(0xC1, "");  // an empty message may leave out even the empty block
        auto events = Feed(reader, bytes, false);
        std::vector<std::string> messages;
        for (const auto& e : events) {
            if (e.kind == ReadEvent::kMessage) {
                messages.push_back(e.payload);
            } else {
                // The two unfinished fragments of the long message are the only other events
                // expected.
                EXPECT_EQ(e.kind, ReadEvent::kFrame) << "keep " << keep;
            }
        }
        std::vector<std::string> expected = texts;
        expected.push_back(long_text);
        expected.push_back("plain between compressed ones");
        expected.push_back("");
        EXPECT_EQ(messages, expected) << "keep " << keep;
    }
}

TEST(PermessageDeflate, TakesTheFirstOfferItCanHonour) {
    struct Case {
        const char* offer;
        const char* response;  // nullptr: declined
        bool client_no_context_takeover = false;
    };
    // Commas separate offers, tried from left to right, and an offer with a parameter that cannot
    // be honoured is passed over: a server window of 10 is declined, but a plain offer after it is
    // taken. Client window bits are accepted from 8 to 15, so 7 and 16 fail, and they are not
    // repeated in the answer. An unknown or doubled parameter, a missing value, or a value where
    // none belongs also spoils an offer. Names ignore case, and values may be quoted.
    const Case cases[] = {
        {"permessage-deflate", "permessage-deflate; server_no_context_takeover"},
        {"permessage-deflate; client_max_window_bits", "permessage-deflate; server_no_context_takeover"},
        {"permessage-deflate; client_max_window_bits=10", "permessage-deflate; server_no_context_takeover"},
        {"permessage-deflate; server_no_context_takeover", "permessage-deflate; server_no_context_takeover"},
        {"permessage-deflate; server_max_window_bits=15", "permessage-deflate; server_no_context_takeover"},
        {"permessage-deflate; client_no_context_takeover",
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover", true},
        {"Permessage-Deflate; Client_No_Context_Takeover",
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover", true},
        {"permessage-deflate; server_max_window_bits=10", nullptr},
        {"permessage-deflate; server_max_window_bits=10, permessage-deflate",
         "permessage-deflate; server_no_context_takeover"},
        {"x-webkit-deflate-frame", nullptr},
        {"x-webkit-deflate-frame, permessage-deflate; client_no_context_takeover",
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover", true},
        {"permessage-deflate; mystery=1", nullptr},
        {"permessage-deflate; client_max_window_bits=16", nullptr},
        {"permessage-deflate; client_max_window_bits=7", nullptr},
        {"permessage-deflate; client_no_context_takeover=1", nullptr},
        {"permessage-deflate; client_max_window_bits=", nullptr},
        {"permessage-deflate; client_max_window_bits=\"12\"",
         "permessage-deflate; server_no_context_takeover"},
        {"  permessage-deflate ;client_no_context_takeover  ",
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover", true},
        {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", nullptr},
    };
    for (const auto& c : cases) {
        auto a = NegotiateDeflate(c.offer);
        if (!c.response) {
            EXPECT_FALSE(a) << c.offer;
            continue;
        }
        // Has to stop the test on failure, because the lines below read through `a`.
        ASSERT_TRUE(a) << c.offer;
        EXPECT_EQ(a->response, c.response) << c.offer;
        EXPECT_EQ(a->client_no_context_takeover, c.client_no_context_takeover) << c.offer;
    }
}

TEST(PermessageDeflate, EachMessageInflatesOnItsOwnToTheSameBytes) {
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string noise(3000, '\0');
    // Random bytes hardly compress, which covers output that is no smaller than its input.
    for (auto& ch : noise) ch = static_cast<char>(rng());
    std::string list = R"({"MessageType":"ChannelsSummary","Calls":[)";
    // A thousand entries of about 45 bytes make some 45 KB, large enough to compress well and
    // still below the kMax given to the inflater further down.
    for (int i = 0; i < 1000; ++i)
        list += R"({"CallID":")" + std::to_string(i) + R"(","State":"Up","Caller":"20)" +
                std::to_string(i % 10) + "\"},";
    list += "]}";
    const std::string texts[] = {std::string(), std::string("x"), noise, list};
    for (const std::string& text : texts) {
        std::string compressed = DeflateMessage(text);
        // Finds the call list by its address, which works because the loop takes `text` by
        // reference; a copy would never match. The other texts are too short or too random to
        // promise a ratio.
        if (&text == &texts[3]) {
            EXPECT_LT(compressed.size(), text.size() / 4) << "a call list compresses well";
        }
        // Beast's inflater, fresh for every message: nothing may depend on an earlier one.
        EXPECT_EQ(InflateMessage(compressed), text) << text.size();
        // Compresses the same text a second time to show that DeflateMessage carries nothing over
        // from one call to the next.
        EXPECT_EQ(InflateMessage(DeflateMessage(text)), text) << "again, after other messages";
        // Reads the same bytes with the server's own inflater, created anew for each text, so both
        // inflaters have to agree on the result.
        Inflater ours(false);
        std::string out;
        ASSERT_EQ(ours.Inflate(compressed, kMax, out), Inflater::Result::kOk) << text.size();
        EXPECT_EQ(out, text);
    }
}

}  // namespace
}  // namespace quodex::websocket
