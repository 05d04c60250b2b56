// The real program's WebSocket frames, seen from clients at the level of the wire: every message
// in one frame however long, and the same call lists compressed for a client that offered
// permessage-deflate and plain for one that did not.
#include <gtest/gtest.h>

#include "simulator.hpp"
#include "support/http_client.hpp"
#include "support/quodex_instance.hpp"
#include "support/ws_client.hpp"
#include "unit/websocket/raw_ws_client.hpp"
#include "wire.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kOffer[] = "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";

std::string Headers(const std::string& cookie, bool deflate) {
    return "Origin: http://pbx.example\r\nCookie: " + cookie + "\r\n" + (deflate ? kOffer : "");
}

// The payload of the next data frame, inflated when compressed; the frame must be whole.
std::optional<std::string> NextMessage(RawWsClient& c, bool compressed,
                                       std::chrono::milliseconds timeout = 5s) {
    auto f = c.ReadData(timeout);
    if (!f) return std::nullopt;
    EXPECT_TRUE(f->fin) << "one frame per message";
    EXPECT_EQ(f->opcode, 1);
    EXPECT_EQ(f->rsv1, compressed);
    if (!f->rsv1) return f->payload;
    return InflateMessage(f->payload);
}

TEST(WebsocketFrames, CompressedAndPlainClientsGetTheSameCallLists) {
    QuodexInstance server;
    std::string cookie = PortalLogin(server.port, "201", "pw1");
    RawWsClient compressing, plain;
    ASSERT_TRUE(compressing.Connect(server.port, "/socket", Headers(cookie, true))) << compressing.head();
    ASSERT_TRUE(plain.Connect(server.port, "/socket", Headers(cookie, false))) << plain.head();
    EXPECT_NE(compressing.head().find(
                  "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n"),
              std::string::npos)
        << compressing.head();
    EXPECT_EQ(plain.head().find("Sec-WebSocket-Extensions"), std::string::npos) << plain.head();

    // The list at connect, then the lists after each change.
    auto first_z = NextMessage(compressing, true), first_p = NextMessage(plain, false);
    ASSERT_TRUE(first_z && first_p);
    EXPECT_EQ(*first_z, *first_p);
    server.sim().Send(
        amisim::ToWire("Event: Newchannel\nChannel: SIP/201-00000001\nChannelState: 4\nChannelStateDesc: "
                       "Ring\nCallerIDNum: 201\n"
                       "CallerIDName: Alice\nExten: s\nContext: from-internal\nUniqueid: 1500000000.1\n"));
    auto z = NextMessage(compressing, true), p = NextMessage(plain, false);
    ASSERT_TRUE(z && p);
    EXPECT_EQ(*z, *p);
    EXPECT_EQ(p->rfind(R"({"MessageType":"ChannelsSummary",)", 0), 0u) << *p;
}

TEST(WebsocketFrames, AMessageOfAHundredKilobytesIsOneFrame) {
    QuodexInstance server;
    std::string cookie = PortalLogin(server.port, "201", "pw1");
    RawWsClient console;
    ASSERT_TRUE(console.Connect(server.port, "/socketdebug", Headers(cookie, false))) << console.head();
    ASSERT_TRUE(NextMessage(console, false));  // the call list at connect

    std::string event = "Event: UserEvent\nUserEvent: Filler\n";
    for (int i = 0; i < 4; ++i)
        event += "Data" + std::to_string(i) + ": " + std::string(25 * 1024, 'a' + i) + "\n";
    server.sim().Send(amisim::ToWire(event));
    std::optional<std::string> raw;
    for (int i = 0; i < 20 && !(raw && raw->find("Filler") != std::string::npos); ++i)
        raw = NextMessage(console, false);
    ASSERT_TRUE(raw && raw->find("Filler") != std::string::npos);
    EXPECT_GT(raw->size(), 100u * 1024);
    EXPECT_NE(raw->find(std::string(25 * 1024, 'd')), std::string::npos);
}

}  // namespace
}  // namespace quodex::testing
