// The ami-sim program as the demo and scripts run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ami_test_client.hpp"
#include "support/temp_dir.hpp"

namespace amisim {
namespace {

// Runs the program with stdout on a pipe and stderr into a file; stops it with SIGTERM.
class Program {
  public:
    // Forks and execs the binary built at AMI_SIM_BINARY. The parent keeps the read end of the
    // pipe; if pipe() fails, out_ stays null and ReadLine returns an empty string.
    Program(std::vector<std::string> args, const std::string& stderr_path) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            std::vector<char*> argv;
            // The path goes in front because argv[0] is both the file execv runs and the program's
            // own name. The pointers below point into args, so args must not change after this.
            args.insert(args.begin(), AMI_SIM_BINARY);
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's copy of the write end closed, reading reaches end of file once the
        // child exits. Otherwise ReadLine would block forever on a program that prints nothing.
        out_ = ::fdopen(out[0], "r");
    }
    ~Program() {
        // Covers a test that leaves early on a failed ASSERT. After an explicit Stop pid_ is -1,
        // so no second signal is sent.
        if (pid_ > 0) Stop();
        if (out_) std::fclose(out_);
    }

    // Blocks until a line or end of file arrives. The newline is kept, and an empty string means
    // that stdout ended without another line.
    std::string ReadLine() {
        char line[256];
        return out_ && std::fgets(line, sizeof line, out_) ? line : "";
    }

    // The exit status after SIGTERM, -1 when it did not exit normally.
    int Stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The child is reaped, so its pid may be reused by the system and must not be signalled
        // again.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST(AmiSimProgram, ListensLogsInAndReplaysToEachSession) {
    quodex::testing::TempDir dir;
    auto scenario = dir.Write("s.ami", "Event: Newchannel\nChannel: SIP/201-1\n\n").string();
    auto log = (dir.path() / "stderr.txt").string();
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number is
    // read from the ready line.
    Program program({"--port", "0", "--user", "kivo", "--secret", "Zq-secret-9", "--replay", scenario,
                     "--reload-date", "2030-01-01", "--reload-time", "01:02:03"},
                    log);

    auto ready = program.ReadLine();
    const std::string prefix = "ami-sim listening on 127.0.0.1:";
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    ASSERT_EQ(ready.rfind(prefix, 0), 0u) << ready;
    // stoi stops at the newline that ReadLine kept: "40123\n" gives 40123.
    auto port = static_cast<uint16_t>(std::stoi(ready.substr(prefix.size())));

    testing::AmiClient client(port);
    EXPECT_EQ(client.Greeting(), "Asterisk Call Manager/9.0.0\r\n");
    EXPECT_EQ(client.LogIn("Action: Login\r\nActionID: L\r\nUsername: kivo\r\nSecret: Zq-secret-9\r\n\r\n"),
              "Response: Success\r\nActionID: L\r\nMessage: Authentication accepted\r\n\r\n");
    // The scenario file has bare \n line ends, while the session receives \r\n. The event arrives
    // without any request after the login.
    EXPECT_EQ(client.ReadMessage(), "Event: Newchannel\r\nChannel: SIP/201-1\r\n\r\n");
    client.Write("Action: CoreStatus\r\n\r\n");
    EXPECT_NE(client.ReadMessage().find("CoreReloadDate: 2030-01-01\r\nCoreReloadTime: 01:02:03\r\n"),
              std::string::npos);

    // Stopping comes before reading the log, so the file is complete by then. Exit status 0 also
    // shows that SIGTERM led to a normal exit, since death by the signal would give -1.
    EXPECT_EQ(program.Stop(), 0);
    auto logged = quodex::testing::ReadFile(log);
    EXPECT_NE(logged.find(ready), std::string::npos);
    EXPECT_NE(logged.find("conn 1: logged in as kivo"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Zq-secret-9"), std::string::npos) << "the secret is never logged";
}

TEST(AmiSimProgram, RunsBackgroundCallsBetweenItsUsers) {
    quodex::testing::TempDir dir;
    auto log = (dir.path() / "stderr.txt").string();
    Program program({"--port", "0", "--users", "201:Alice 201,202,203", "--dialect", "11", "--answer-ms", "5",
                     "--load-calls", "1", "--call-seconds", "0-0", "--seed", "3"},
                    log);
    auto ready = program.ReadLine();
    const std::string prefix = "ami-sim listening on 127.0.0.1:";
    ASSERT_EQ(ready.rfind(prefix, 0), 0u) << ready;
    testing::AmiClient client(static_cast<uint16_t>(std::stoi(ready.substr(prefix.size()))));
    client.Greeting();
    client.LogIn();
    // Asterisk 11 events of calls between the users' desk phones.
    bool dial = false, hangup = false;
    for (int i = 0; i < 200 && !(dial && hangup); ++i) {
        auto message = client.ReadMessage();
        ASSERT_FALSE(message.empty());
        // Comparing with 0 demands that the message begins with this text. "SIP/20" fits 201, 202
        // and 203, as the caller is not fixed.
        dial = dial || message.find("Event: Dial\r\nPrivilege: call,all\r\nSubEvent: Begin\r\nChannel: SIP/20") == 0;
        hangup = hangup || message.find("Event: Hangup\r\n") == 0;
    }
    EXPECT_TRUE(dial && hangup);
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_NE(quodex::testing::ReadFile(log).find("load: SIP/20"), std::string::npos);
}

TEST(AmiSimProgram, RefusesBadArguments) {
    quodex::testing::TempDir dir;
    auto log = (dir.path() / "stderr.txt").string();
    // Each list must be refused by itself: 70000 is above the highest port 65535, 9-1 is a range
    // that runs backwards, and the last --user has no value.
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "70000"},
                                          {"--replay", "/nonexistent"},
                                          {"--bogus"},
                                          {"--dialect", "12"},
                                          {"--conference", "sla"},
                                          {"--load-calls", "3"},
                                          {"--users", "201", "--call-seconds", "9-1"},
                                          {"--user"}}) {
        Program program(args, log);
        EXPECT_EQ(program.ReadLine(), "") << args[0];
        // The exited child stays waitable until Stop collects it, so the late SIGTERM does not
        // alter its status. A failed exec would give 127, not 2.
        EXPECT_EQ(program.Stop(), 2) << args[0];
    }
}

}  // namespace
}  // namespace amisim
