// The exchange goes away and comes back while calls run. After each login the server checks its
// call list against the exchange's channels: a call that died with the exchange leaves the list,
// a call that began while the server was not listening shows up and ends cleanly, and the
// softphone peer files are emptied even though they already exist.
#include <gtest/gtest.h>

#include "call_control_fixture.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

struct Flavour {
    const char* name;
    amisim::Dialect dialect;
    const char* quodex;  // extra lines of the [Quodex] section
};

class ExchangeRestart : public ::testing::TestWithParam<Flavour> {
  protected:
    void SetUp() override {
        QuodexOptions o;
        o.exchange = RingingExchange(GetParam().dialect);
        o.quodex = GetParam().quodex;
        o.ami = "WatchdogInterval = 200\n";
        o.ami_debug = false;
        server_ = std::make_unique<QuodexInstance>(std::move(o));
    }

    ListWatcher Watch() {
        std::string first;
        auto client = server_->Login("203", "/socket", &first);
        return ListWatcher(std::move(client), first);
    }

    // 201 calls 202 and 202 answers; returns the caller's channel.
    std::string AnsweredCall() {
        std::string caller = sim().Call("SIP/201", "202");
        std::string callee;
        EXPECT_TRUE(Eventually([&] {
            for (const auto& c : sim().LiveChannels())
                if (c.device == "SIP/202") callee = c.snapshot.name;
            return !callee.empty() && sim().AnswerChannel(callee);
        }));
        EXPECT_TRUE(server_->exchange().WaitFor(
            [&](const auto& channels) {
                for (const auto& c : channels)
                    if (c.snapshot.name == caller && !c.bridged_with.empty()) return true;
                return false;
            },
            5s));
        return caller;
    }

    // The exchange's process dies and is started again: no session sees a single Hangup.
    void KillAndRestartExchange() {
        sim().Stop();
        server_->exchange().Restart();
        ASSERT_NE(sim().Start(sim().Port()), 0);
    }

    amisim::Simulator& sim() { return server_->sim(); }
    std::unique_ptr<QuodexInstance> server_;
};

TEST_P(ExchangeRestart, CallsThatDiedWithTheExchangeLeaveTheList) {
    auto watcher = Watch();
    AnsweredCall();
    ASSERT_TRUE(watcher.Until("201 Phone Up > 202 Phone Up")) << watcher.Seen();

    KillAndRestartExchange();
    EXPECT_TRUE(watcher.Until("", 15s)) << watcher.Seen();
}

TEST_P(ExchangeRestart, CallRunningAtLoginIsListedAndEndsCleanly) {
    auto watcher = Watch();
    // The call begins while the server is not connected: it never sees its events.
    sim().Stop();
    std::string caller = AnsweredCall();
    ASSERT_NE(sim().Start(sim().Port()), 0);

    ASSERT_TRUE(watcher.Until("201 Phone Up > 202 Phone Up", 15s)) << watcher.Seen();
    ASSERT_TRUE(sim().HangupChannel(caller));
    EXPECT_TRUE(watcher.Until("")) << watcher.Seen();
    EXPECT_EQ(server_->process().Stderr().find("could not find any Channel"), std::string::npos)
        << server_->process().Stderr();
}

TEST_P(ExchangeRestart, ProvisionedPeersAreGoneAfterTheNextLogin) {
    auto alice = server_->Login("201");
    ASSERT_TRUE(
        alice->Send(R"({"Action":"SetIAXUserName","Username":"KivoMobilePhone201","Password":"pa55"})"));
    ASSERT_TRUE(
        alice->Send(R"({"Action":"SetWebPhoneUserName","Username":"KivoWebPhone201","Password":"wp"})"));
    ASSERT_TRUE(Eventually([&] {
        return server_->exchange().ConfigFile("iax_kivo_mobile.conf").count("KivoMobilePhone201") == 1 &&
               server_->exchange().ConfigFile("sip_kivo_webphone.conf").count("KivoWebPhone201") == 1;
    }));

    // Both files exist now: the next login's CreateConfig finds them there.
    KillAndRestartExchange();
    EXPECT_TRUE(Eventually(
        [&] {
            return server_->exchange().ConfigFile("iax_kivo_mobile.conf").empty() &&
                   server_->exchange().ConfigFile("sip_kivo_webphone.conf").empty();
        },
        15s));
    EXPECT_TRUE(server_->WaitForAction("UpdateConfig", 4));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ExchangeRestart,
                         ::testing::Values(Flavour{"Asterisk20", amisim::Dialect::kAsterisk13, ""},
                                           Flavour{"Asterisk11", amisim::Dialect::kAsterisk11,
                                                   "Asterisk6 = yes\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quodex::testing
