// The simulator over real loopback sockets, seen from a client the way the server sees Asterisk.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "ami_test_client.hpp"
#include "simulator.hpp"
#include "support/temp_dir.hpp"

namespace amisim {
namespace {

using namespace std::chrono_literals;
using testing::AmiClient;
using testing::kServerLogin;

constexpr auto kWait = 5s;
const std::string kAccepted =
    "Response: Success\r\nActionID: LOGIN\r\nMessage: Authentication accepted\r\n\r\n";
const std::string kFullyBooted =
    "Event: FullyBooted\r\nPrivilege: system,all\r\nUptime: N\r\nLastReload: N\r\nStatus: Fully "
    "Booted\r\n\r\n";

// Every run of digits becomes "N", for answers that carry clock values.
std::string MaskDigits(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            out += s[i];
        } else if (i == 0 || !std::isdigit(static_cast<unsigned char>(s[i - 1]))) {
            out += 'N';
        }
    }
    return out;
}

std::string Trace(const std::string& name) {
    return std::string(QUODEX_SHARED_DIR) + "/ami-traces/" + name;
}

class SimulatorTest : public ::testing::Test {
  protected:
    void StartWith(Options options) {
        sim_ = std::make_unique<Simulator>(std::move(options));
        port_ = sim_->Start();
        ASSERT_NE(port_, 0);
    }
    void SetUp() override { StartWith({}); }

    // A connected client that has read the greeting and logged in.
    std::unique_ptr<AmiClient> LoggedIn() {
        auto c = std::make_unique<AmiClient>(port_);
        c->Greeting();
        EXPECT_EQ(c->LogIn(), kAccepted);
        return c;
    }

    std::unique_ptr<Simulator> sim_;
    uint16_t port_ = 0;
};

TEST_F(SimulatorTest, GreetsWithOptionalLinesBeforeOrNotAtAll) {
    struct Case {
        const char* name;
        std::vector<std::string> before;
        bool greet;
        std::string version;
        std::string want_before_answer;
    } cases[] = {
        {"plain", {}, true, "9.0.0", "Asterisk Call Manager/9.0.0\r\n"},
        {"garbage and empty lines first",
         {"", "garbage"},
         true,
         "2.10.4",
         "\r\ngarbage\r\nAsterisk Call Manager/2.10.4\r\n"},
        {"a peer that never greets", {}, false, "9.0.0", ""},
    };
    for (const auto& c : cases) {
        Options options;
        options.lines_before_greeting = c.before;
        options.send_greeting = c.greet;
        options.version = c.version;
        StartWith(options);
        AmiClient client(port_);
        // The login answer marks where the greeting ends, also when there is none.
        client.Write(kServerLogin);
        auto want = c.want_before_answer + kAccepted;
        EXPECT_EQ(client.ReadBytes(want.size()), want) << c.name;
        EXPECT_EQ(MaskDigits(client.ReadMessage()), kFullyBooted) << c.name;
    }
}

TEST_F(SimulatorTest, AcceptsTheLoginAndRecordsItsRawText) {
    AmiClient client(port_);
    EXPECT_EQ(client.Greeting(), "Asterisk Call Manager/9.0.0\r\n");
    client.Write(kServerLogin);
    EXPECT_EQ(client.ReadMessage(), kAccepted);
    EXPECT_EQ(MaskDigits(client.ReadMessage()), kFullyBooted);
    ASSERT_TRUE(sim_->WaitForLogins(1, kWait));
    EXPECT_EQ(sim_->LoginCount(), 1u);

    auto actions = sim_->Actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].connection, 1u);
    EXPECT_EQ(actions[0].raw, kServerLogin);
    EXPECT_EQ(actions[0].Get("secret"), "secret");
    EXPECT_EQ(actions[0].headers.front(), Header("Action", "Login"));
}

TEST_F(SimulatorTest, RefusesBadCredentialsAndCloses) {
    struct Case {
        const char* name;
        std::string login;
    } cases[] = {
        {"wrong secret", "Action: Login\r\nActionID: LOGIN\r\nUsername: admin\r\nSecret: Secret\r\n\r\n"},
        {"unknown user", "Action: Login\r\nActionID: LOGIN\r\nUsername: root\r\nSecret: secret\r\n\r\n"},
        {"no secret", "Action: Login\r\nActionID: LOGIN\r\nUsername: admin\r\n\r\n"},
    };
    for (const auto& c : cases) {
        AmiClient client(port_);
        client.Greeting();
        client.Write(c.login);
        EXPECT_EQ(client.ReadMessage(),
                  "Response: Error\r\nActionID: LOGIN\r\nMessage: Authentication failed\r\n\r\n")
            << c.name;
        EXPECT_EQ(client.ReadToEof(), "") << c.name;
        EXPECT_TRUE(client.eof()) << c.name;
    }
    EXPECT_EQ(sim_->LoginCount(), 0u);
    EXPECT_TRUE(sim_->WaitForConnections(0, kWait));
    EXPECT_EQ(sim_->Actions().size(), 3u);
}

TEST_F(SimulatorTest, DeniesActionsBeforeLoginButKeepsTheSession) {
    AmiClient client(port_);
    client.Greeting();
    client.Write("Action: CoreStatus\r\nActionID: early\r\n\r\n");
    EXPECT_EQ(client.ReadMessage(),
              "Response: Error\r\nActionID: early\r\nMessage: Permission denied\r\n\r\n");
    // The user name is matched without regard to case, the header names too.
    EXPECT_EQ(client.LogIn("action: login\nactionid: LOGIN\nusername: ADMIN\nsecret: secret\n\n"), kAccepted);
    client.Write("Action: Login\r\nActionID: again\r\nUsername: admin\r\nSecret: secret\r\n\r\n");
    EXPECT_EQ(client.ReadMessage(),
              "Response: Success\r\nActionID: again\r\nMessage: Already authenticated\r\n\r\n");
    EXPECT_EQ(sim_->LoginCount(), 1u);
}

TEST_F(SimulatorTest, AnswersPipelinedActionsInOrderWithTheirActionIds) {
    Options options;
    options.variables = {{"CALLFILENAME", "global"}, {"SIP/201-1 CALLFILENAME", "for-201"}};
    options.command_output = {{"core show version", "Asterisk 20.20.1\nsecond line"}};
    StartWith(options);
    auto client = LoggedIn();

    struct Case {
        std::string request, answer;
    } cases[] = {
        {"Action: Setvar\r\nActionID: a1\r\nChannel: SIP/1\r\nVariable: X\r\nValue: 1\r\n\r\n",
         "Response: Success\r\nActionID: a1\r\nMessage: Variable Set\r\n\r\n"},
        {"action: HANGUP\nactionid: a2\nchannel: SIP/1\n\n",
         "Response: Error\r\nActionID: a2\r\nMessage: No such channel\r\n\r\n"},
        {"Action: Redirect\r\nActionID: a3\r\nChannel: A\r\nExtraChannel: B\r\n\r\n",
         "Response: Error\r\nActionID: a3\r\nMessage: Channel specified does not exist\r\n\r\n"},
        {"Action: UpdateConfig\r\nActionID: a4\r\n\r\n",
         "Response: Error\r\nActionID: a4\r\nMessage: Filename not specified\r\n\r\n"},
        {"Action: Reload\r\nModule: chan_sip.so\r\n\r\n",
         "Response: Success\r\nMessage: Module Reloaded\r\n\r\n"},
        {"Action: CreateConfig\r\nFilename: iax_kivo_mobile.conf\r\nActionID: "
         "Empty-Kivo-Mobile-Iax-Configuration\r\n\r\n",
         "Response: Success\r\nActionID: Empty-Kivo-Mobile-Iax-Configuration\r\nMessage: New configuration "
         "file "
         "created successfully\r\n\r\n"},
        {"Action: Getvar\r\nChannel: SIP/9-2\r\nVariable: CALLFILENAME\r\nActionID: SIP/9-2\r\n\r\n",
         "Response: Success\r\nActionID: SIP/9-2\r\nVariable: CALLFILENAME\r\nValue: global\r\n\r\n"},
        {"Action: Getvar\r\nChannel: SIP/201-1\r\nVariable: CALLFILENAME\r\nActionID: g2\r\n\r\n",
         "Response: Success\r\nActionID: g2\r\nVariable: CALLFILENAME\r\nValue: for-201\r\n\r\n"},
        {"Action: Getvar\r\nChannel: SIP/201-1\r\nVariable: CDR(recordingfile)\r\nActionID: g3\r\n\r\n",
         "Response: Success\r\nActionID: g3\r\nVariable: CDR(recordingfile)\r\nValue: \r\n\r\n"},
        {"Action: Getvar\r\nActionID: g4\r\n\r\n",
         "Response: Error\r\nActionID: g4\r\nMessage: No variable specified\r\n\r\n"},
        {"Action: Command\r\nActionID: c1\r\nCommand: core show version\r\n\r\n",
         "Response: Follows\r\nPrivilege: Command\r\nActionID: c1\r\nAsterisk 20.20.1\nsecond line\n--END "
         "COMMAND--\r\n\r\n"},
        {"Action: Command\r\nActionID: Reload-Sip-u1\r\nCommand: sip reload\r\n\r\n",
         "Response: Follows\r\nPrivilege: Command\r\nActionID: Reload-Sip-u1\r\n--END COMMAND--\r\n\r\n"},
        {"ActionID: x\r\nChannel: SIP/1\r\n\r\n",
         "Response: Error\r\nActionID: x\r\nMessage: Missing action in request\r\n\r\n"},
    };
    std::string batch;
    for (const auto& c : cases) batch += c.request;
    client->Write(batch);
    for (const auto& c : cases) EXPECT_EQ(client->ReadMessage(), c.answer) << c.request;

    // Recorded in order, byte for byte, with the header names as sent.
    ASSERT_TRUE(sim_->WaitFor([&](const auto& a) { return a.size() == std::size(cases) + 1; }, kWait));
    auto actions = sim_->Actions();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(actions[i + 1].raw, cases[i].request);
        EXPECT_EQ(actions[i + 1].connection, 1u);
    }
    EXPECT_EQ(actions[2].headers,
              (std::vector<Header>{{"action", "HANGUP"}, {"actionid", "a2"}, {"channel", "SIP/1"}}));
}

TEST_F(SimulatorTest, PingAnswersPongWithATimestamp) {
    auto client = LoggedIn();
    client->Write("Action: Ping\r\nActionID: p\r\n\r\n");
    auto pong = client->ReadMessage();
    EXPECT_EQ(MaskDigits(pong), "Response: Success\r\nActionID: p\r\nPing: Pong\r\nTimestamp: N.N\r\n\r\n");
    EXPECT_EQ(pong.find('.') + 7 + 4, pong.size()) << "microseconds have six digits: " << pong;
}

TEST_F(SimulatorTest, CoreStatusCarriesTheReloadStampAsChangedAtRunTime) {
    auto client = LoggedIn();
    auto core_status = [&] {
        client->Write("Action: CoreStatus\r\n\r\n");
        return client->ReadMessage();
    };
    // The startup stamp is the simulator's own start; the reload stamp is what the test set.
    auto check = [&](const std::string& reload) {
        auto answer = core_status();
        auto at = answer.find("CoreReloadDate: ");
        ASSERT_NE(at, std::string::npos) << answer;
        EXPECT_EQ(MaskDigits(answer.substr(0, at)),
                  "Response: Success\r\nCoreStartupDate: N-N-N\r\nCoreStartupTime: N:N:N\r\n");
        EXPECT_EQ(answer.substr(at), reload);
    };
    check("CoreReloadDate: 2026-12-15\r\nCoreReloadTime: 02:00:00\r\nCoreCurrentCalls: 0\r\n\r\n");
    sim_->SetReloadStamp("2027-01-02", "03:04:05");
    check("CoreReloadDate: 2027-01-02\r\nCoreReloadTime: 03:04:05\r\nCoreCurrentCalls: 0\r\n\r\n");
}

TEST_F(SimulatorTest, LogoffSaysGoodbyeAndCloses) {
    auto client = LoggedIn();
    ASSERT_EQ(sim_->ConnectionCount(), 1u);
    client->Write("Action: Logoff\r\nActionID: bye\r\n\r\n");
    EXPECT_EQ(client->ReadToEof(),
              "Response: Goodbye\r\nActionID: bye\r\nMessage: Thanks for all the fish.\r\n\r\n");
    EXPECT_TRUE(client->eof());
    EXPECT_TRUE(sim_->WaitForConnections(0, kWait));
}

TEST_F(SimulatorTest, PushesOnlyToLoggedInSessionsThatTakeEvents) {
    auto a = LoggedIn();
    auto b = LoggedIn();
    AmiClient no_events(port_);
    no_events.Greeting();
    // No FullyBooted and no events for a session that asked for none; answers still come.
    no_events.Write("Action: Login\r\nUsername: admin\r\nSecret: secret\r\nEvents: off\r\n\r\n");
    EXPECT_EQ(no_events.ReadMessage(), "Response: Success\r\nMessage: Authentication accepted\r\n\r\n");
    AmiClient anonymous(port_);
    anonymous.Greeting();
    ASSERT_TRUE(sim_->WaitForLogins(3, kWait));

    const std::string event = "Event: Newchannel\r\nChannel: SIP/201-1\r\n\r\n";
    EXPECT_EQ(sim_->Send(event), 2u);
    EXPECT_EQ(sim_->Send("Response: Success\r\nActionID: pushed\r\n\r\n"), 3u);
    for (auto* c : {a.get(), b.get()}) {
        EXPECT_EQ(c->ReadMessage(), event);
        EXPECT_EQ(c->ReadMessage(), "Response: Success\r\nActionID: pushed\r\n\r\n");
    }
    EXPECT_EQ(no_events.ReadMessage(), "Response: Success\r\nActionID: pushed\r\n\r\n");
    anonymous.Write("Action: Ping\r\nActionID: p\r\n\r\n");
    EXPECT_EQ(anonymous.ReadMessage(),
              "Response: Error\r\nActionID: p\r\nMessage: Permission denied\r\n\r\n");
}

TEST_F(SimulatorTest, SendSplitDeliversOneMessageInSeveralPieces) {
    auto client = LoggedIn();
    const std::string event = "Event: Hangup\r\nChannel: SIP/201-1\r\nCause: 16\r\n\r\n";
    ASSERT_EQ(sim_->SendSplit(event, 10, 100ms), 1u);
    sim_->Send("Event: After\r\n\r\n");
    auto first = client->ReadSome();
    EXPECT_LE(first.size(), 10u);
    EXPECT_EQ(first + client->ReadMessage(), event);
    EXPECT_EQ(client->ReadMessage(), "Event: After\r\n\r\n");
}

TEST_F(SimulatorTest, SendHalfAndCloseCutsTheMessage) {
    auto client = LoggedIn();
    const std::string event = "Event: Newstate\r\nChannel: SIP/202-2\r\nChannelStateDesc: Up\r\n\r\n";
    ASSERT_EQ(sim_->SendHalfAndClose(event), 1u);
    EXPECT_EQ(client->ReadToEof(), event.substr(0, event.size() / 2));
    EXPECT_TRUE(client->eof());
    EXPECT_TRUE(sim_->WaitForConnections(0, kWait));
}

TEST_F(SimulatorTest, DropConnectionsKeepsListening) {
    auto a = LoggedIn();
    auto b = LoggedIn();
    sim_->DropConnections();
    for (auto* c : {a.get(), b.get()}) {
        EXPECT_EQ(c->ReadToEof(), "");
        EXPECT_TRUE(c->eof());
    }
    EXPECT_TRUE(sim_->WaitForConnections(0, kWait));
    auto again = LoggedIn();
    EXPECT_EQ(sim_->LoginCount(), 3u);
}

TEST_F(SimulatorTest, StopThenStartOnTheSamePort) {
    auto client = LoggedIn();
    sim_->Stop();
    EXPECT_EQ(client->ReadToEof(), "");
    EXPECT_TRUE(client->eof());
    EXPECT_EQ(sim_->ConnectionCount(), 0u);
    EXPECT_FALSE(AmiClient(port_).connected());

    ASSERT_EQ(sim_->Start(port_), port_);
    auto restarted = LoggedIn();
    EXPECT_EQ(sim_->LoginCount(), 2u);
    auto actions = sim_->Actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[1].connection, 2u);
}

TEST_F(SimulatorTest, ReplaySkipsClientActionsOfACapture) {
    auto client = LoggedIn();
    ASSERT_FALSE(sim_->Replay(Trace("gawel-panoramisk__ast11-command-core-show-version-follows.ami")));
    sim_->Send("Event: End\r\n\r\n");
    EXPECT_EQ(
        client->ReadMessage(),
        "Response: Follows\r\nPrivilege: Command\r\nActionID: action/transaction_uid/1/1\r\nAsterisk "
        "11.11.0+xivo.14.15~20140724.155259.ed5592b-wheezy built by root @ wheezy-farm on a x86_64 running "
        "Linux on 2014-08-06 19:30:37 UTC\r\n--END COMMAND--\r\n\r\n");
    EXPECT_EQ(client->ReadMessage(), "Event: End\r\n\r\n");
}

TEST_F(SimulatorTest, ReplayOfARawCaptureSendsItsBytesAfterTheLogin) {
    auto path = Trace("asterisk20__d-redirect-hold-musiconholdstart.ami");
    // The capture starts with the greeting, its login answer and FullyBooted; all else goes out as is.
    auto capture = quodex::testing::ReadFile(path);
    const std::string booted = "Status: Fully Booted\r\n\r\n";
    auto head = capture.find(booted);
    ASSERT_NE(head, std::string::npos);
    auto want = capture.substr(head + booted.size());

    auto client = LoggedIn();
    ASSERT_FALSE(sim_->Replay(path));
    EXPECT_EQ(client->ReadBytes(want.size()), want);
    EXPECT_EQ(sim_->Replay(path + ".missing").text(), "(LoadScenario) cannot read " + path + ".missing");
}

TEST_F(SimulatorTest, ReplaysToEachSessionAfterItsLogin) {
    quodex::testing::TempDir dir;
    auto first = LoadScenario(dir.Write("a.ami", "Event: A\n\n#! sleep 1\nEvent: B\n\n").string());
    auto second = LoadScenario(dir.Write("b.ami", "Event: C\n\n").string());
    ASSERT_TRUE(first.ok() && second.ok());
    Options options;
    options.replay_after_login = {first.value, second.value};
    options.replay_loop = true;
    StartWith(options);

    for (int session = 0; session < 2; ++session) {
        auto client = LoggedIn();
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(client->ReadMessage(), "Event: A\r\n\r\n");
            EXPECT_EQ(client->ReadMessage(), "Event: B\r\n\r\n");
            EXPECT_EQ(client->ReadMessage(), "Event: C\r\n\r\n");
        }
        // Answers still get through while the replay runs.
        client->Write("Action: Ping\r\nActionID: during-replay\r\n\r\n");
        bool answered = false;
        for (int i = 0; i < 1000 && !answered; ++i)
            answered = client->ReadMessage().find("ActionID: during-replay") != std::string::npos;
        EXPECT_TRUE(answered);
    }
}

}  // namespace
}  // namespace amisim
