#pragma once
// A scenario is what an exchange sends, read from a file of AMI messages in wire format. Real
// captures can be used unchanged: the parts of a capture that the simulator produces itself, or that
// came from the client, are left out (see README.md for the rules).
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace amisim {

struct ScenarioStep {
    std::string message;                 // wire text ending in an empty line; empty for a pause
    std::chrono::milliseconds sleep{0};  // a "#! sleep N" pause
};

struct Scenario {
    std::string name;  // where it came from, for log lines
    std::vector<ScenarioStep> steps;

    std::size_t MessageCount() const;
};

quodex::Result<Scenario> ParseScenario(std::string_view text, std::string name);
quodex::Result<Scenario> LoadScenario(const std::string& path);

}  // namespace amisim
