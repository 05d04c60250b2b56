/*
 * Takes over the logger's sink for as long as the object lives and hands it back in the
 * destructor. The sink shortens each line and stores it under a mutex, because log calls may come
 * from other threads than the test's. Tests then compare whole shortened lines, at once or by
 * waiting for them.
 */
#pragma once
// Collects the process logger's lines for one test, without the prefix, the date and time and the
// severity.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace quodex::testing {

class LogCapture {
public:
    LogCapture() {
        log::SetSink([this](std::string_view line) {
            if (line.substr(0, 6) == "Kivo: ") line.remove_prefix(6);
            constexpr std::size_t kStamp = 20;  // "YYYY/MM/DD HH:MM:SS "
            std::lock_guard lock(mu_);
            // The stamp is cut by length, not by format. "YYYY/MM/DD HH:MM:SS error: disk full"
            // first becomes "error: disk full" and then "disk full".
            if (line.size() >= kStamp) line.remove_prefix(kStamp);
            for (std::string_view severity : {"fatal: ", "error: ", "warning: ", "info: ", "debug: "}) {
                if (line.substr(0, severity.size()) == severity) line.remove_prefix(severity.size());
            }
            lines_.emplace_back(line);
            cv_.notify_all();
        });
    }
    // The sink holds a pointer to this object, so it must be gone before the members are.
    ~LogCapture() { log::SetSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Empties the list, so Count and WaitFor then see just the lines logged later.
    std::vector<std::string> Take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::size_t Count(std::string_view line) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l == line;
        return n;
    }
    // Waits until `line` has been logged at least `times` times.
    bool WaitFor(std::string_view line, std::size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        // The condition is checked before waiting, so lines already stored count. Waiting releases
        // the mutex, which the sink needs to add more.
        return cv_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& l : lines_) n += l == line;
            return n >= times;
        });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace quodex::testing
