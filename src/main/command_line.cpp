/*
 * Turns the arguments into a CommandLine in one left-to-right pass and supplies the help and
 * version texts. Nothing here prints or exits; the caller acts on the flags.
 */
#include "main/command_line.hpp"

namespace quodex::app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            cl.help = true;
        } else if (a == "--version" || a == "-v") {
            cl.version = true;
        } else if (a == "--check-config") {
            cl.check_config = true;
        } else if ((a == "--config" || a == "-c") && i + 1 < args.size()) {
            // Consumes the value too, so a path spelled "-v" is not read as an option. A trailing
            // --config fails the size test and changes nothing.
            cl.config_path = args[++i];
        } else if (a.rfind("--config=", 0) == 0) {
            // Skips the 9 characters of "--config="; with nothing after them the path becomes
            // empty, not the default.
            cl.config_path = a.substr(9);
        }
    }
    return cl;
}

std::string UsageText() {
    return "\n"
           "Usage:\n"
           "    quodex [Options]\n"
           "\n"
           "Valid Options:\n"
           "    --help\n"
           "            Print a brief help message and exits\n"
           "\n"
           "    --version\n"
           "            Display the version and exits\n"
           "\n";
}

std::string VersionText() { return std::string("OSTREL Kivo ") + QUODEX_VERSION_TEXT + "\n"; }

}  // namespace quodex::app
