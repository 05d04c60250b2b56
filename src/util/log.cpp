/*
 * Writes log lines to stderr or to an installed sink, with a prefix and a severity name. Line
 * guesses the severity from the wording and passes on to Write, where all output comes together;
 * Fatal and Throttle end there too. Prefix, sink and journal choice live in one shared state, and
 * its mutex is held while a line is built and delivered.
 */
#include "util/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

namespace quodex::log {
namespace {

struct LoggerState {
    std::mutex mu;
    std::string prefix;
    Sink sink;
    std::optional<bool> journal;  // unset: decided at the first line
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

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view SeverityName(Severity s) {
    switch (s) {
        case Severity::kFatal:
            return "fatal";
        case Severity::kError:
            return "error";
        case Severity::kWarning:
            return "warning";
        case Severity::kInfo:
            return "info";
        case Severity::kDebug:
            return "debug";
    }
    return "info";
}

bool JournalStreamIsStderr() {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    // The value has the form device:inode, for example "8:12345". The variable is inherited by
    // child processes, so its presence alone does not show that stderr still leads to the journal;
    // the numbers must match the open descriptor.
    if (std::sscanf(value, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void SetPrefix(std::string prefix) {
    std::lock_guard lock(state().mu);
    state().prefix = std::move(prefix);
}

void SetSink(Sink sink) {
    std::lock_guard lock(state().mu);
    state().sink = std::move(sink);
}

void SetJournal(bool on) {
    std::lock_guard lock(state().mu);
    // A value set here before the first line replaces the automatic detection; set later, it
    // overrides the detected one.
    state().journal = on;
}

Severity SeverityOf(std::string_view message) {
    // The start is compared without regard to case, so "ERROR: x" counts, while the words below
    // are matched anywhere but only in lower case.
    if (StartsWithNoCase(message, "error")) return Severity::kError;
    for (std::string_view word : {"failed", "refused", "refusing", "can't", "could not", "cannot"}) {
        if (message.find(word) != std::string_view::npos) return Severity::kWarning;
    }
    return Severity::kInfo;
}

void Line(std::string_view message) { Write(SeverityOf(message), message); }

void Write(Severity severity, std::string_view message) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (!s.journal) s.journal = JournalStreamIsStderr();
    std::string line;
    if (*s.journal) {
        // The journal reads the number in angle brackets as the line's priority and records the
        // time itself, so no stamp is added here.
        line = fmt::format("<{}>{}", static_cast<int>(severity), s.prefix);
    } else {
        line = s.prefix + stamp();
    }
    line.append(SeverityName(severity)).append(": ").append(message);
    if (s.sink) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        // Runs with the mutex held: a sink that logs or calls one of the setters would block on
        // itself. It receives the line without its final line break.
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
        // write may take only part of the line; the loop continues with the rest and gives up on
        // an error, since there is nowhere left to report it.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Fatal(std::string_view message) {
    Write(Severity::kFatal, message);
    // _Exit does not flush stdio buffers, so pending standard output would be lost without this.
    std::fflush(stdout);
    // No destructors: other tasks may still be running, as with any fatal stop.
    std::_Exit(1);
}

Throttle::Throttle(std::chrono::seconds interval, Clock now)
    : interval_(interval), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool Throttle::Write(Severity severity, std::string_view message) {
    std::size_t held_back = 0;
    {
        std::lock_guard lock(mu_);
        auto now = now_();
        // With a 60 second interval, messages at 0, 10, 20 and 60 seconds log the first, hold back
        // two, and log the last with "(2 more like it not logged)". The flag lets the very first
        // message through whatever the clock reads.
        if (logged_once_ && now - last_ < interval_) {
            ++held_back_;
            return false;
        }
        logged_once_ = true;
        last_ = now;
        // The count is taken and reset under the lock, so each suppressed message is reported
        // once; the actual writing happens after mu_ is released, so slow output does not hold up
        // callers whose messages are only counted.
        held_back = std::exchange(held_back_, 0);
    }
    if (held_back == 0) {
        log::Write(severity, message);
    } else {
        log::Write(severity, fmt::format("{} ({} more like it not logged)", message, held_back));
    }
    return true;
}

}  // namespace quodex::log
