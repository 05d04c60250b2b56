#pragma once
// The process logger: one line per call on standard error, "Kivo: YYYY/MM/DD HH:MM:SS message".
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace quodex::log {

// Lines logged before SetPrefix carry no prefix (only the date and time).
void SetPrefix(std::string prefix);

// Tests redirect the lines here; nullptr restores standard error. The sink gets the whole line
// without the trailing line feed.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

void Line(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Line(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the message and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace quodex::log
