#pragma once
// Collects the process logger's lines for one test, without the date and time stamp.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace quodex::configs::testing {

class LogCapture {
  public:
    LogCapture() {
        log::SetSink([this](std::string_view line) {
            // "YYYY/MM/DD HH:MM:SS " comes first (no prefix is set in these tests).
            constexpr std::size_t kStamp = 20;
            std::lock_guard lock(mu_);
            lines_.emplace_back(line.size() >= kStamp ? line.substr(kStamp) : line);
        });
    }
    ~LogCapture() { log::SetSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace quodex::configs::testing
