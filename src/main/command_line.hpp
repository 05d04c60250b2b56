#pragma once
// The command line: --help/-h, --version/-v and --config/-c PATH. Anything else is ignored.
#include <string>
#include <vector>

namespace quodex::app {

inline constexpr const char* kDefaultConfigPath = "/etc/quodex/quodex.cfg";

struct CommandLine {
    bool help = false;
    bool version = false;
    std::string config_path = kDefaultConfigPath;
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();
std::string VersionText();

}  // namespace quodex::app
