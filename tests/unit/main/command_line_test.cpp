/*
 * Checks which options ParseCommandLine recognises, which arguments it passes over, and the exact
 * version and usage texts.
 */
#include "main/command_line.hpp"

#include <gtest/gtest.h>

namespace quodex::app {
namespace {

// The flags do not exclude each other: -v with -h sets both, and --check-config works before or
// after -c. The path keeps its default unless a value follows -c or --config, or is attached as
// --config=. A value attached to --check-config does not count as the flag, so --check-config=yes
// leaves it false.
TEST(CommandLine, Options) {
    struct Case {
        std::vector<std::string> args;
        bool help, version;
        std::string config;
        // The default lets rows that are not about this flag leave it out.
        bool check_config = false;
    } cases[] = {
        {{}, false, false, "/etc/quodex/quodex.cfg"},
        {{"--help"}, true, false, "/etc/quodex/quodex.cfg"},
        {{"-h"}, true, false, "/etc/quodex/quodex.cfg"},
        {{"--version"}, false, true, "/etc/quodex/quodex.cfg"},
        {{"-v", "-h"}, true, true, "/etc/quodex/quodex.cfg"},
        {{"--config", "/tmp/q.cfg"}, false, false, "/tmp/q.cfg"},
        {{"-c", "/tmp/q.cfg", "--version"}, false, true, "/tmp/q.cfg"},
        {{"--config=/tmp/x.cfg"}, false, false, "/tmp/x.cfg"},
        // Unknown arguments and one-dash long forms are ignored, as is a dangling --config.
        {{"-help", "--verbose", "positional", "--config"}, false, false, "/etc/quodex/quodex.cfg"},
        {{"--check-config"}, false, false, "/etc/quodex/quodex.cfg", true},
        {{"--check-config", "-c", "/tmp/q.cfg"}, false, false, "/tmp/q.cfg", true},
        {{"-c", "/tmp/q.cfg", "--check-config"}, false, false, "/tmp/q.cfg", true},
        {{"--check-config=yes", "-t"}, false, false, "/etc/quodex/quodex.cfg", false},
    };
    for (const auto& c : cases) {
        auto cl = ParseCommandLine(c.args);
        // The argument list itself names the failing row.
        std::string name = ::testing::PrintToString(c.args);
        EXPECT_EQ(cl.help, c.help) << name;
        EXPECT_EQ(cl.version, c.version) << name;
        EXPECT_EQ(cl.config_path, c.config) << name;
        EXPECT_EQ(cl.check_config, c.check_config) << name;
    }
}

// Whole texts are compared, so a change of spacing or of a line break fails here too.
TEST(CommandLine, Texts) {
    EXPECT_EQ(VersionText(), "OSTREL Kivo V1.3.1\n");
    EXPECT_EQ(UsageText(),
              "\nUsage:\n    quodex [Options]\n\nValid Options:\n    --help\n"
              "            Print a brief help message and exits\n\n    --version\n"
              "            Display the version and exits\n\n");
}

}  // namespace
}  // namespace quodex::app
