// Child processes: input, output, environment, working folder, failures and the time limit.
#include "util/program_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace quodex::util {
namespace {

using namespace std::chrono_literals;

ProgramRun Program(std::string program, std::vector<std::string> args = {}) {
    ProgramRun run;
    run.program = std::move(program);
    run.args = std::move(args);
    return run;
}

TEST(RunProgram, InputOutputEnvironmentAndFolder) {
    // More than a pipe holds in both directions: writing and reading must interleave.
    std::string big(1 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    ProgramRun cat = Program("/bin/cat");
    cat.input = big;
    auto echoed = RunProgram(cat);
    ASSERT_TRUE(echoed.ok()) << echoed.err.text();
    EXPECT_EQ(echoed.value.out, big);
    EXPECT_EQ(echoed.value.exit_status, 0);

    ProgramRun env = Program("/usr/bin/env");
    env.env = {"A=1", "B=two words"};
    EXPECT_EQ(RunProgram(env).value.out, "A=1\nB=two words\n") << "nothing inherited";

    quodex::testing::TempDir dir;
    ProgramRun pwd = Program("/bin/pwd");
    pwd.working_dir = dir.path().string();
    EXPECT_EQ(RunProgram(pwd).value.out, std::filesystem::canonical(dir.path()).string() + "\n");

    // Arguments are passed as they are: no shell sees them.
    auto echo = RunProgram(Program("/bin/echo", {"$HOME", "a;b", "`x`"}));
    EXPECT_EQ(echo.value.out, "$HOME a;b `x`\n");
}

TEST(RunProgram, Failures) {
    auto status = RunProgram(Program("/bin/sh", {"-c", "echo partial; exit 3"}));
    EXPECT_EQ(status.err.text(), "exit status 3");
    EXPECT_EQ(status.value.out, "partial\n") << "the output of a failing program is kept";
    EXPECT_EQ(status.value.exit_status, 3);

    auto signalled = RunProgram(Program("/bin/sh", {"-c", "kill -TERM $$"}));
    EXPECT_EQ(signalled.err.text(), "signal: terminated");

    auto missing = RunProgram(Program("/nonexistent/program"));
    EXPECT_EQ(missing.err.text(), "fork/exec /nonexistent/program: No such file or directory");

    ProgramRun nowhere = Program("/bin/pwd");
    nowhere.working_dir = "/nonexistent/folder";
    EXPECT_TRUE(RunProgram(nowhere).err);

    // A program that quits without reading its input does not take the server with it (SIGPIPE).
    ProgramRun deaf = Program("/bin/true");
    deaf.input = std::string(4 << 20, 'x');
    EXPECT_FALSE(RunProgram(deaf).err);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

    ProgramRun chatty = Program("/bin/cat");
    chatty.input = std::string(100000, 'y');
    chatty.output_limit = 1000;
    auto limited = RunProgram(chatty);
    EXPECT_EQ(limited.err.text(), "(RunProgram) /bin/cat printed more than 1000 bytes and was stopped");
}

TEST(RunProgram, TimeLimitStopsTheProgramAndWhatItStarted) {
    quodex::testing::TempDir dir;
    std::string marker = (dir.path() / "late").string();
    // The background child would write the marker after the limit unless it is stopped too.
    ProgramRun slow =
        Program("/bin/sh", {"-c", "(sleep 1; echo late > " + marker + ") & echo started; sleep 30"});
    slow.time_limit = 300ms;
    auto out = RunProgram(slow);
    EXPECT_EQ(out.err.text(), "(RunProgram) /bin/sh ran longer than 300 ms and was stopped");
    EXPECT_EQ(out.value.out, "started\n");
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the whole process group was killed";

    // Closing standard output early does not escape the limit.
    ProgramRun closer = Program("/bin/sh", {"-c", "exec >&-; sleep 30"});
    closer.time_limit = 300ms;
    EXPECT_EQ(RunProgram(closer).err.text(), "(RunProgram) /bin/sh ran longer than 300 ms and was stopped");
}

TEST(FindInPath, FirstExecutableMatch) {
    quodex::testing::TempDir dir;
    dir.Write("a/tool", "not executable");
    auto exe = dir.Write("b/tool", "#!/bin/sh\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    dir.Mkdir("c/tool");  // a folder is not a program
    std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(),
                c = (dir.path() / "c").string();
    EXPECT_EQ(FindInPath("tool", c + ":" + a + ":" + b), b + "/tool");
    EXPECT_EQ(FindInPath("tool", a + ":" + c), "");
    EXPECT_EQ(FindInPath("sh", "/nonexistent:/bin"), "/bin/sh");
    EXPECT_EQ(FindInPath("bin/sh", "/"), "") << "names with a slash are not searched";
}

}  // namespace
}  // namespace quodex::util
