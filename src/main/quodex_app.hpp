#pragma once
// The process: its long-lived parts, created once and wired together at start-up.
#include <memory>
#include <string>
#include <vector>

namespace quodex::app {

// Runs the start-up sequence and then serves until the process is killed. Returns only for
// --help and --version (exit status 0); fatal conditions end the process with status 1.
int Run(const std::vector<std::string>& args);

}  // namespace quodex::app
