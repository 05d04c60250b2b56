#include <iostream>
#include <string>
#include <vector>

#include "main/check_config.hpp"
#include "main/command_line.hpp"
#include "main/quodex_app.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Checked before anything else: the check starts nothing and needs no readable file to report.
    if (auto cl = quodex::app::ParseCommandLine(args); cl.check_config)
        return quodex::app::RunCheckConfig(cl.config_path, quodex::app::LocalCheckEnvironment(), std::cout);
    return quodex::app::Run(args);
}
