// What a session puts on the wire and how it takes what clients send: one frame per message, a
// broadcast framed (and compressed) once for all sessions, client messages in fragments and
// compressed, pings, the closing handshake, and frames that must close the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_ws_client.hpp"
#include "session_fixture.hpp"
#include "websocket/broadcaster.hpp"
#include "websocket/websocket_map.hpp"

namespace quodex::websocket {
namespace {

using namespace std::chrono_literals;
using fixture::SessionServer;
using quodex::testing::ClientDeflater;
using quodex::testing::InflateMessage;
using quodex::testing::RawWsClient;
using quodex::testing::WireFrame;

// Each header string brings its own CRLF, because Connect pastes it unchanged before the blank
// line that ends the request. Joining two of them gives two headers.
constexpr char kOrigin[] = "Origin: http://pbx.example\r\n";
constexpr char kOfferDeflate[] = "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
constexpr char kOfferDeflateNoContext[] =
    "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover\r\n";

// A client connected to the server's next session.
struct Connected {
    // On the heap because RawWsClient can be neither copied nor moved, while Connected is returned
    // by value. Resetting the pointer closes the client's socket.
    std::unique_ptr<RawWsClient> client = std::make_unique<RawWsClient>();
    std::shared_ptr<WebsocketSession> session;
};

// Connects one client and pairs it with the session that the server made for it. Clients must be
// connected one after another, since the pairing rests on the handler's single slot for an
// accepted session.
Connected ConnectOne(SessionServer& server, const std::string& extra = kOrigin, int receive_buffer = 0) {
    Connected c;
    if (receive_buffer > 0) c.client->SetReceiveBuffer(receive_buffer);
    bool upgraded = false;
    // Connect waits for the 101 answer that AcceptOne brings about, so the two need separate
    // threads. The join comes before upgraded is read, which is why a plain bool is enough.
    std::thread t([&] { upgraded = c.client->Connect(server.port(), "/socket", extra); });
    server.AcceptOne();
    t.join();

    EXPECT_TRUE(upgraded) << c.client->head();
    c.session = server.handler.WaitAccepted();
    EXPECT_NE(c.session, nullptr);
    return c;
}

updates::Message WireMessage(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

// The size is a lower bound: whole entries are added until it is reached, then the closing
// brackets. The entries differ only in their number, so the text compresses well.
std::string CallList(std::size_t size) {
    std::string s = R"({"MessageType":"ChannelsSummary","Calls":[)";
    for (int i = 0; s.size() < size; ++i) s += R"({"CallID":")" + std::to_string(i) + R"(","State":"Up"},)";
    return s + "]}";
}

TEST(SessionWire, EveryMessageLeavesAsOneFrame) {
    SessionServer server({});
    auto c = ConnectOne(server);
    // The sizes cover the three ways a frame states its length: 0 and 125 fit the 7-bit field,
    // 4097 needs the 16-bit one, and 70000 and 102400 need the 64-bit one. An empty message must
    // still produce a frame.
    for (std::size_t size : {0u, 125u, 4097u, 70000u, 100u * 1024u}) {
        std::string text(size, 'm');
        for (bool shared : {false, true}) {
            if (shared)
                c.session->WriteShared(SharedFrame::Make(WireMessage(text), false));
            else
                c.session->Write(WireMessage(text));
            auto f = c.client->ReadData();
            ASSERT_TRUE(f) << size;
            EXPECT_TRUE(f->fin) << size << ": one frame, not fragments";
            EXPECT_EQ(f->opcode, 1) << size;
            EXPECT_FALSE(f->rsv1) << size;
            EXPECT_EQ(f->payload.size(), size);
            EXPECT_EQ(f->payload, text);
        }
    }
}

// A session hands a batch of frames to the kernel at once and sends what the socket could not
// take afterwards: with a client that reads late through a small buffer, batches go out in
// pieces, and every message must still arrive whole, once, and in order.
TEST(SessionWire, FramesTheSocketTakesInPartsArriveWholeAndInOrder) {
    SessionServer server({});
    auto c = ConnectOne(server, kOrigin, 4096);
    std::vector<std::string> sent;
    for (int i = 0; i < 64; ++i) {
        // Spreads the sizes between 1 byte and 100 KiB without randomness: i = 0 gives 1, i = 1
        // gives 7920, and i = 13 gives 102947 % 102400 + 1 = 548.
        const std::size_t size = 1 + static_cast<std::size_t>(i * 7919) % (100 * 1024);
        std::string text(size, static_cast<char>('a' + i % 26));
        // The fill letter repeats after 26 messages, so the front is overwritten with a number
        // from 1000 up to tell them apart. It is cut to the size of the text, or replace would
        // lengthen it: message 0 has one byte and becomes just "1".
        text.replace(0, std::min<std::size_t>(size, 4), std::to_string(1000 + i).substr(0, std::min<std::size_t>(size, 4)));
        sent.push_back(text);
        // Both ways of writing take turns, so the order has to hold across them and not only
        // within each.
        if (i % 2 == 0)
            c.session->Write(WireMessage(text));
        else
            c.session->WriteShared(SharedFrame::Make(WireMessage(text), false));
    }
    std::this_thread::sleep_for(200ms);  // the socket fills meanwhile
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto f = c.client->ReadData();
        ASSERT_TRUE(f) << "message " << i;
        ASSERT_EQ(f->payload.size(), sent[i].size()) << "message " << i;
        // Compared inside ASSERT_TRUE, so a mismatch prints the message number and not up to 100
        // KiB of payload.
        ASSERT_TRUE(f->payload == sent[i]) << "message " << i;
    }
}

TEST(SessionWire, OneBroadcastReachesCompressingAndPlainClientsCompressedOnce) {
    WebsocketStats stats;
    SessionServer server({}, &stats);
    auto keeping = ConnectOne(server, std::string(kOrigin) + kOfferDeflate);
    auto plain = ConnectOne(server);
    auto fresh = ConnectOne(server, std::string(kOrigin) + kOfferDeflateNoContext);
    // The searched text includes the CRLF, so the header must end right after
    // server_no_context_takeover; an answer with a further parameter would not match.
    EXPECT_NE(keeping.client->head().find(
                  "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n"),
              std::string::npos);
    EXPECT_EQ(plain.client->head().find("Sec-WebSocket-Extensions"), std::string::npos);
    EXPECT_NE(
        fresh.client->head().find("Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
                                  "client_no_context_takeover\r\n"),
        std::string::npos);
    EXPECT_TRUE(keeping.session->deflate());
    EXPECT_FALSE(plain.session->deflate());
    EXPECT_TRUE(fresh.session->deflate());

    WebsocketMap map;
    map.Insert("p1", keeping.session);
    map.Insert("p2", plain.session);
    // This session enters the map through InsertDebug and must receive the summary broadcasts all
    // the same.
    map.InsertDebug("p3", fresh.session);
    updates::EndpointQueues queues{
        std::make_shared<updates::UpdateQueue>(), std::make_shared<updates::UpdateQueue>(),
        std::make_shared<updates::UpdateQueue>(), std::make_shared<updates::UpdateQueue>(),
        std::make_shared<updates::UpdateQueue>(), std::make_shared<updates::UpdateQueue>()};
    // Declared after the queues, the map and the stats, so it is destroyed before them.
    Broadcaster broadcaster(
        queues, map, [](std::string_view) { return false; }, &stats);

    // Two lists in a row: each inflates on its own, so no context is carried between messages.
    const std::string lists[] = {CallList(35 * 1024), CallList(36 * 1024)};
    for (const auto& list : lists) {
        queues.summary->Push(WireMessage(list));
        auto p = plain.client->ReadData();
        auto k = keeping.client->ReadData();
        auto f = fresh.client->ReadData();
        ASSERT_TRUE(p && k && f);
        EXPECT_FALSE(p->rsv1);
        EXPECT_EQ(p->payload, list);
        // RSV1 on a text frame marks its payload as compressed. InflateMessage returns an empty
        // optional when it fails, which compares unequal to the list and so fails the check too.
        for (const auto* compressed : {&*k, &*f}) {
            EXPECT_TRUE(compressed->fin);
            EXPECT_TRUE(compressed->rsv1) << "compressed";
            EXPECT_EQ(compressed->opcode, 1);
            EXPECT_LT(compressed->payload.size(), list.size() / 4);
            EXPECT_EQ(InflateMessage(compressed->payload), list);
        }
        EXPECT_EQ(k->payload, f->payload) << "the same compressed bytes for everyone";
    }
    // Two lists went to two compressing clients, so four compressed frames arrived, yet the
    // counter must show 2.
    EXPECT_EQ(stats.broadcasts.load(), 2u);
    EXPECT_EQ(stats.broadcasts_compressed.load(), 2u) << "compressed once per broadcast, not once per client";
    EXPECT_EQ(stats.deflate_sessions.load(), 2u);
    EXPECT_EQ(stats.sessions_open.load(), 3u);

    // Without a compressing client a broadcast is not compressed at all.
    map.Delete("p1");
    map.Delete("p3");
    queues.summary->Push(WireMessage("{}"));
    ASSERT_TRUE(plain.client->ReadData());
    EXPECT_EQ(stats.broadcasts.load(), 3u);
    EXPECT_EQ(stats.broadcasts_compressed.load(), 2u);
}

TEST(SessionWire, ReadsFragmentedAndCompressedMessagesAndAnswersPings) {
    for (const char* offer : {kOfferDeflate, kOfferDeflateNoContext}) {
        // Compares addresses, not text. This works because the loop takes its pointers from these
        // same arrays.
        const bool keep = offer == kOfferDeflate;
        SessionServer server({});
        auto c = ConnectOne(server, std::string(kOrigin) + offer);
        ClientDeflater deflater(keep);
        const std::string first = R"({"Action":"Dial","Number":"201"})";
        const std::string second = R"({"Action":"Dial","Number":"202"})";
        // Compressed before the two commands but sent after them. With a kept context this holds
        // because the run of r's refers back only to itself, and neither command contains three
        // r's in a row, the shortest match deflate can make.
        std::string compressed_long = deflater.Compress(std::string(3000, 'r'));
        // 0x01 starts a text message without FIN, 0x89 is a whole ping, and 0x80 is the final
        // continuation. A control frame may come between fragments, so the ping must be answered
        // at once and the two parts still be joined.
        c.client->SendRaw(RawWsClient::Frame(0x01, "{\"Action\":") +
                          RawWsClient::Frame(0x89, "still there?") + RawWsClient::Frame(0x80, "\"Ping\"}"));
        c.client->SendRaw(RawWsClient::Frame(0xC1, deflater.Compress(first)));
        // Almost the same text as the first command, so a compressor that keeps its context can
        // write it as references to that one. The session then has to keep its inflate window
        // between messages.
        c.client->SendRaw(RawWsClient::Frame(0xC1, deflater.Compress(second)));
        // Only the first fragment carries RSV1 (0x41); the continuation goes without it, and the
        // session must remember that the message is compressed.
        c.client->SendRaw(RawWsClient::Frame(0x41, compressed_long.substr(0, 10)) +
                          RawWsClient::Frame(0x80, compressed_long.substr(10)));
        auto pong = c.client->ReadFrame();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, 0xA);
        EXPECT_EQ(pong->payload, "still there?");
        auto messages = server.handler.WaitMessages(4);
        const std::vector<std::string> expected = {R"({"Action":"Ping"})", first, second,
                                                   std::string(3000, 'r')};
        EXPECT_EQ(messages, expected) << offer;
    }
}

TEST(SessionWire, ClosingHandshakeFromEitherSide) {
    SessionServer server({});
    {
        // The client closes: its code comes back and the connection ends.
        auto c = ConnectOne(server);
        // The payload is the code 1001 (0x03E9, high byte first) followed by a five-letter reason.
        // The answer below must hold the two code bytes alone.
        c.client->SendRaw(RawWsClient::Frame(0x88, std::string("\x03\xe9going", 7)));
        auto f = c.client->ReadFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->opcode, 0x8);
        EXPECT_EQ(f->payload, std::string("\x03\xe9", 2));
        EXPECT_TRUE(c.client->WaitForEnd());
        EXPECT_EQ(server.handler.WaitClosed(1), 1);
    }
    {
        // The server closes after what was queued; the client answers and the connection ends.
        auto c = ConnectOne(server);
        c.session->Write(WireMessage("last words"));
        c.session->Close();
        // Written after Close, so it must be dropped: the frame that follows "last words" has to
        // be the close frame with code 1000 (0x03E8).
        c.session->Write(WireMessage("too late"));
        auto m = c.client->ReadFrame();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->payload, "last words");
        auto f = c.client->ReadFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->opcode, 0x8);
        EXPECT_EQ(f->payload, std::string("\x03\xe8", 2));
        c.client->SendRaw(RawWsClient::Frame(0x88, std::string("\x03\xe8", 2)));
        EXPECT_TRUE(c.client->WaitForEnd(2s)) << "the server closes the TCP connection once answered";
        // The handler counts for the whole server, so the session of the first block is included
        // in the 2.
        EXPECT_EQ(server.handler.WaitClosed(2), 2);
    }
}

// Each case gets a connection of its own, sends one bad frame and expects a close frame with the
// right code, the end of the connection and one more closed session. 1002 stands for a protocol
// error, 1007 for data that does not fit its type and 1009 for a message that is too big.
TEST(SessionWire, ForbiddenFramesGetACloseAndEndTheSession) {
    struct Case {
        const char* what;
        std::string bytes;
        std::uint16_t code;
    };
    // 0xFF is the mask bit plus 127, so eight length bytes follow; they give 2^40. After them come
    // the four mask bytes and no payload, so the session must refuse on the header alone. The
    // explicit 14 is needed because the literal contains zero bytes.
    std::string huge_length("\x81\xff\x00\x00\x01\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14);
    // Among the first bytes, 0xB1 sets RSV2 and RSV3, and 0xC1 sets RSV1, which is forbidden here
    // because these clients offer no compression. The oversized text has 65537 bytes, one more
    // than 64 KiB.
    const Case cases[] = {
        {"unmasked", RawWsClient::Frame(0x81, "hello", false), 1002},
        {"reserved bits", RawWsClient::Frame(0xB1, "hello"), 1002},
        {"RSV1 without deflate", RawWsClient::Frame(0xC1, "hello"), 1002},
        {"control frame over 125 bytes", RawWsClient::Frame(0x89, std::string(200, 'p')), 1002},
        {"length of a terabyte", huge_length, 1009},
        {"message over the limit", RawWsClient::Frame(0x81, std::string(64 * 1024 + 1, 'a')), 1009},
        {"text not UTF-8", RawWsClient::Frame(0x81, "\xfe\xfe"), 1007},
        {"continuation first", RawWsClient::Frame(0x80, "x"), 1002},
    };
    WebsocketStats stats;
    SessionServer server({}, &stats);
    int ended = 0;
    for (const auto& c : cases) {
        auto conn = ConnectOne(server);
        conn.client->SendRaw(c.bytes);
        // The server may have closed the connection by now; SendRaw then gives up quietly, and the
        // test goes on to read the close frame.
        conn.client->SendText("after the fault: never read");
        auto f = conn.client->ReadFrame();
        ASSERT_TRUE(f) << c.what;
        EXPECT_EQ(f->opcode, 0x8) << c.what;
        ASSERT_EQ(f->payload.size(), 2u) << c.what;
        // The code is sent high byte first: 0x03 0xEA is 3 * 256 + 234 = 1002. The casts keep a
        // byte such as 0xEA from turning negative where char is signed.
        EXPECT_EQ(
            (static_cast<unsigned char>(f->payload[0]) << 8) | static_cast<unsigned char>(f->payload[1]),
            c.code)
            << c.what;
        // The client never answers the close frame, so the server has to end the connection by
        // itself.
        EXPECT_TRUE(conn.client->WaitForEnd()) << c.what;
        conn.client.reset();
        EXPECT_EQ(server.handler.WaitClosed(++ended), ended) << c.what;
    }
    // Asking for 0 messages returns at once with whatever has been stored. All sessions have ended
    // by now, so nothing can still arrive.
    EXPECT_TRUE(server.handler.WaitMessages(0).empty()) << "nothing after a fault is taken as a message";
    EXPECT_EQ(stats.closed_for_protocol.load(), std::size(cases));
    EXPECT_EQ(stats.sessions_open.load(), 0u);
}

TEST(SessionWire, SilentClientIsPingedAndThenDropped) {
    SessionLimits limits;
    limits.idle_timeout = 1s;
    SessionServer server(limits);
    auto silent = ConnectOne(server);
    auto answering = ConnectOne(server);
    std::atomic<bool> stop{false};
    // ReadData answers the pings, which keeps this client alive. Its short timeout lets the loop
    // notice stop soon.
    std::thread answer([&] {
        while (!stop) answering.client->ReadData(100ms);
    });
    // ReadFrame, unlike ReadData, hands the ping over without answering it, so this client stays
    // silent.
    auto ping = silent.client->ReadFrame(3s);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, 0x9);
    EXPECT_TRUE(silent.client->WaitForEnd(5s)) << "no answer to the ping: the connection is taken for dead";
    EXPECT_EQ(server.handler.WaitClosed(1), 1);
    // The one that answers its pings stays.
    std::this_thread::sleep_for(2s);
    stop = true;
    // The client is not synchronised, so the thread using it must be finished before ended() is
    // read.
    answer.join();
    EXPECT_FALSE(answering.client->ended());
    EXPECT_EQ(server.handler.closed(), 1);
}

TEST(SessionWire, ClientThatStopsReadingIsClosedAtTheOutboxBoundWhileOthersReceive) {
    SessionLimits limits;
    limits.outbox_frames = 32;
    WebsocketStats stats;
    SessionServer server(limits, &stats);
    auto reader = ConnectOne(server);
    // The small receive buffer makes the connection fill up sooner, so that frames pile up in the
    // outbox.
    auto stalled = ConnectOne(server, kOrigin, 4096);
    constexpr int kFrames = 600;
    std::atomic<int> received{0};
    std::thread reading([&] {
        while (received < kFrames) {
            auto f = reader.client->ReadData(5s);
            // Gives up when no frame comes in time, so a lost frame fails the count below and does
            // not hang the join.
            if (!f) return;
            if (f->opcode == 1) ++received;
        }
    });
    // About 37 MiB go to each client. After frame i the loop waits, for roughly a second at most,
    // until i - 8 frames have been received. While the reader keeps pace, no more than 10 frames
    // are outstanding for it, well below the bound of 32.
    for (int i = 0; i < kFrames; ++i) {
        auto frame = SharedFrame::Make(WireMessage(std::to_string(i) + std::string(64 * 1024, 'x')), false);
        reader.session->WriteShared(frame);
        stalled.session->WriteShared(frame);
        // The reading client keeps up; the other never reads at all.
        for (int wait = 0; wait < 500 && received < i - 8; ++wait) std::this_thread::sleep_for(2ms);
    }
    reading.join();
    EXPECT_EQ(received.load(), kFrames) << "the reading client got every frame";
    // Exactly one session may end, and the overflow counter shows that it ended because of its
    // full outbox.
    EXPECT_EQ(server.handler.WaitClosed(1), 1);
    EXPECT_EQ(stats.closed_for_overflow.load(), 1u);
    EXPECT_FALSE(reader.client->ended());
}

}  // namespace
}  // namespace quodex::websocket
