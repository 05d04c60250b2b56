#pragma once
// Replays one scenario file (see tests/scenarios/README.md) through a ScenarioWorld and reports
// every checkpoint that does not hold as a GoogleTest failure at the checkpoint's line.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scenario_world.hpp"

namespace quodex::scenarios {

// The files with `extension` directly in `dir`, sorted by name.
std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& dir, const std::string& extension);
// Every scenario file (tests/scenarios/*.scn) and every capture (../shared/ami-traces/*.ami).
std::vector<std::filesystem::path> ScenarioFiles();
std::vector<std::filesystem::path> CaptureFiles();

// The name of a test run for one file: the file's stem, every byte other than a letter or digit
// as "_".
std::string FileTestName(const ::testing::TestParamInfo<std::filesystem::path>& info);

// Frames a capture of the AMI byte stream into messages, the way the AMI reader does.
std::vector<std::string> FrameCapture(const std::string& bytes);

// JSON text without the white space outside strings.
std::string Minify(const std::string& json);

// An action's wire text on one line: its header lines joined by " | ".
std::string OneLine(const std::string& action);

class ScenarioRunner {
  public:
    // `cdr`, when given, also gets every finished call and abandoned switch leg.
    explicit ScenarioRunner(std::filesystem::path file, cdr::CdrExecutor* cdr = nullptr);
    void Run();
    // Called after every AMI message and client request the replay hands over, for checks that
    // must hold at every step rather than at the checkpoints.
    void AfterEachStep(std::function<void(ScenarioWorld&)> check) { after_each_ = std::move(check); }

  private:
    struct Line {
        int number;
        std::string text;
    };

    void Dispatch(const std::string& text);
    // Takes what the world sent since the last look into the pending lists.
    void Collect();
    void Directive(const std::string& directive, const std::string& args, std::size_t& i);
    std::vector<std::string> Block(std::size_t& i);
    void ReplayThrough(const std::string& conditions, int line);

    // Random call ids are named ${call1}, ${call2}, ... in the order the calls appear.
    void NameNewCalls();
    std::string Named(std::string text) const;
    std::string Resolve(std::string text, int line) const;
    std::string NormalisedCalls();

    void ExpectList(const char* what, std::vector<std::string>& got, const std::vector<std::string>& want,
                    int line);
    void ExpectCounts(const std::string& args, int line);

    std::filesystem::path file_;
    cdr::CdrExecutor* cdr_ = nullptr;
    std::vector<Line> lines_;
    std::unique_ptr<ScenarioWorld> world_;
    std::set<std::string> ignored_actions_;
    std::vector<std::pair<std::string, std::string>> call_names_;  // real id, name
    Output pending_;
    std::vector<std::string> capture_;
    std::size_t capture_pos_ = 0;
    std::string capture_name_;
    std::function<void(ScenarioWorld&)> after_each_;
};

}  // namespace quodex::scenarios
