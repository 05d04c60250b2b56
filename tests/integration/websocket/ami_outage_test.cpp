// The exchange misbehaves while users work: it stops reading its manager session, or drops it right
// after every login. The call side must never freeze, and the server must come back each time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/quodex_instance.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

QuodexOptions FastWatchdog() {
    QuodexOptions o;
    o.ami = "WatchdogInterval = 100\n";
    return o;
}

std::size_t CountActions(QuodexInstance& server, const std::string& name, std::size_t after_connection) {
    std::size_t n = 0;
    for (const auto& a : server.sim().Actions())
        n += a.connection > after_connection && a.Get("Action") == name;
    return n;
}

TEST(AmiOutage, ExchangeThatStopsReadingFreezesNothingAndIsReplaced) {
    QuodexInstance server(FastWatchdog());
    auto alice = server.Login("201");
    server.sim().PauseReading();

    // Requests pile up in front of an exchange that does not read them.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(alice->Send(R"({"Action":"Dial","Dial":"202","Via":"Phone","ReqID":"r)" +
                                std::to_string(i) + "\"}"));
    // Events still come in and are still turned into call lists.
    server.sim().Call("SIP/203", "202");
    EXPECT_TRUE(alice->ReadUntil(R"("Channel":"SIP/203-)", 10s)) << "the call side froze";

    // The unanswered probes mark the link dead; the next connection is a new session that reads.
    ASSERT_TRUE(server.process().WaitForStderr("CoreStatus probes unanswered", 15s));
    ASSERT_TRUE(server.sim().WaitForLogins(2, 15s)) << server.process().Stderr();
    auto bob = server.Login("202");  // a new client gets its list
    ASSERT_TRUE(bob->Send(R"({"Action":"Dial","Dial":"201","Via":"Phone","ReqID":"after"})"));
    ASSERT_TRUE(server.sim().WaitFor(
        [](const auto& actions) {
            for (const auto& a : actions)
                if (a.connection > 1 && a.Get("Action") == "Originate") return true;
            return false;
        },
        10s));
    EXPECT_EQ(CountActions(server, "Originate", 1), 1u) << "the dead link's requests were not replayed";
}

TEST(AmiOutage, ComesBackAfterEveryDropWhileClientsAct) {
    QuodexInstance server(FastWatchdog());
    auto alice = server.Login("201");
    std::atomic<bool> done{false};
    std::thread clicks([&] {
        auto bob = server.Login("202");
        for (int i = 0; !done; ++i) {
            bob->Send(R"({"Action":"Dial","Dial":"203","Via":"Phone","ReqID":"c)" + std::to_string(i) +
                      "\"}");
            bob->Read(5ms);
        }
    });
    constexpr std::size_t kDrops = 100;
    for (std::size_t n = 1; n <= kDrops; ++n) {
        ASSERT_TRUE(server.sim().WaitForLogins(n, 10s)) << "no login after drop " << n - 1;
        server.sim().DropConnections();
    }
    ASSERT_TRUE(server.sim().WaitForLogins(kDrops + 1, 10s));
    done = true;
    clicks.join();

    // Clients get lists again, and what they ask for reaches the exchange.
    auto carol = server.Login("203");
    server.sim().Call("SIP/201", "203");  // Bob's calls never involve 201
    EXPECT_TRUE(carol->ReadUntil(R"("Channel":"SIP/201-)", 10s));
    EXPECT_TRUE(alice->ReadUntil(R"("Channel":"SIP/201-)", 10s));
}

}  // namespace
}  // namespace quodex::testing
