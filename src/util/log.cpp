#include "util/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quodex::log {
namespace {

struct LoggerState {
    std::mutex mu;
    std::string prefix;
    Sink sink;
};

LoggerState& state() {
    static LoggerState s;
    return s;
}

std::string stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

}  // namespace

void SetPrefix(std::string prefix) {
    std::lock_guard lock(state().mu);
    state().prefix = std::move(prefix);
}

void SetSink(Sink sink) {
    std::lock_guard lock(state().mu);
    state().sink = std::move(sink);
}

void Line(std::string_view message) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    std::string line = s.prefix + stamp();
    line.append(message);
    if (s.sink) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        s.sink(line);
        return;
    }
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // One write per line so that lines of concurrent tasks never interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Fatal(std::string_view message) {
    Line(message);
    std::fflush(stdout);
    // No destructors: other tasks may still be running, as with any fatal stop.
    std::_Exit(1);
}

}  // namespace quodex::log
