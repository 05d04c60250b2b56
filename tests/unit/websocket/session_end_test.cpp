// The end of a WebSocket session while frames are on their way: a client that leaves mid-write and
// an outbox that overflows must end the session once, and nothing may touch its frames afterwards
// (under AddressSanitizer a use after free stops the test).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session_fixture.hpp"
#include "support/ws_client.hpp"

namespace quodex::websocket {
namespace {

using namespace std::chrono_literals;
using fixture::SessionServer;

updates::Message Frame(std::size_t size) {
    return std::make_shared<const std::string>(size, 'f');
}

TEST(SessionEnd, EndsOnceWhateverIsInFlight) {
    struct Case {
        const char* what;
        std::size_t outbox_frames;
        bool client_leaves;  // the client resets its connection after the first frame
    };
    const Case cases[] = {
        {"outbox overflows while a write completes", 2, false},
        {"client leaves while frames are written to it", 1024, true},
    };
    for (const auto& c : cases) {
        SessionLimits limits;
        limits.outbox_frames = c.outbox_frames;
        SessionServer server(limits);
        constexpr int kRounds = 40;
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<bool> connected{false};
            std::thread client([&] {
                testing::WsClient ws;
                if (ws.Connect(server.port(), "/socket", {{"Origin", "http://pbx.example"}}) != "") return;
                connected = true;
                if (c.client_leaves) {
                    ws.Read(2s);
                    return;  // the destructor drops the connection without a closing handshake
                }
                while (ws.Read(2s)) {
                }
            });
            server.AcceptOne();
            auto session = server.handler.WaitAccepted();
            ASSERT_NE(session, nullptr) << c.what;
            // Frames keep coming from another thread, as the broadcaster sends them.
            for (int i = 0; i < 3000 && server.handler.closed() <= round; ++i)
                session->Write(Frame(i % 7 == 0 ? 64 * 1024 : 512));
            if (!c.client_leaves) session->Close();
            client.join();
            EXPECT_EQ(server.handler.WaitClosed(round + 1), round + 1) << c.what << " round " << round;
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.handler.closed(), kRounds) << c.what << ": every session ends exactly once";
    }
}

}  // namespace
}  // namespace quodex::websocket
