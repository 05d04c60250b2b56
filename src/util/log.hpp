#pragma once
// The process logger: one line per call on standard error,
// "Kivo: YYYY/MM/DD HH:MM:SS <severity>: message". Under systemd (standard error is the journal
// stream JOURNAL_STREAM names) the journal keeps its own time, so a line is
// "<N>Kivo: <severity>: message" with the sd-daemon priority N in front.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quodex::log {

// Ordered as syslog priorities; the value is the journal's priority number.
enum class Severity : int { kFatal = 2, kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// "fatal", "error", "warning", "info", "debug".
std::string_view SeverityName(Severity s);

// Lines logged before SetPrefix carry no prefix (only the date and time).
void SetPrefix(std::string prefix);

// Tests redirect the lines here; nullptr restores standard error. The sink gets the whole line
// without the trailing line feed.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

// Journal form on or off; by default it is on when standard error is the stream JOURNAL_STREAM
// names (device and inode), so a variable inherited by a program started from a service does not
// switch it on for a terminal.
void SetJournal(bool on);
bool JournalStreamIsStderr();

void Write(Severity severity, std::string_view message);
inline void Err(std::string_view message) { Write(Severity::kError, message); }
inline void Warn(std::string_view message) { Write(Severity::kWarning, message); }
inline void Info(std::string_view message) { Write(Severity::kInfo, message); }

// The severity of a line whose caller did not name one: a text that starts with "Error" is an
// error, one that tells of a failure or a refusal a warning, anything else information.
Severity SeverityOf(std::string_view message);

// Logs with the severity SeverityOf gives.
void Line(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Line(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the message and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// Keeps a failure that repeats (a CDR database that is down, a push gateway that refuses) from
// flooding the log: at most one line per interval goes out; the next one that does tells how
// many were held back since the last.
class Throttle {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit Throttle(std::chrono::seconds interval = std::chrono::seconds(10), Clock now = {});

    // True when the line went out.
    bool Write(Severity severity, std::string_view message);

  private:
    const std::chrono::seconds interval_;
    const Clock now_;
    std::mutex mu_;
    bool logged_once_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::size_t held_back_ = 0;
};

}  // namespace quodex::log
