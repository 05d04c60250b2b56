#pragma once
// The command line: --help/-h, --version/-v, --config/-c PATH and --check-config. Anything else
// is ignored.
#include <string>
#include <vector>

namespace quodex::app {

inline constexpr const char* kDefaultConfigPath = "/etc/quodex/quodex.cfg";

struct CommandLine {
    bool help = false;
    bool version = false;
    // Check the configuration and the users file, report, and exit (nothing starts).
    bool check_config = false;
    std::string config_path = kDefaultConfigPath;
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();
std::string VersionText();

}  // namespace quodex::app
