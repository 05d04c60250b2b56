#pragma once
// The answers Asterisk's manager writes, byte for byte. An empty ActionID is left out, as Asterisk
// does; otherwise it follows the Response line (the Command answer alone puts Privilege first).
#include <chrono>
#include <string>
#include <string_view>

namespace amisim::answers {

// "Response: <response>", the ActionID, and "Message: <message>" unless the message is empty.
std::string Response(std::string_view response, std::string_view action_id, std::string_view message);

std::string FullyBooted(long uptime_s, long last_reload_s);

struct CoreStatusFields {
    std::string startup_date, startup_time, reload_date, reload_time;
    int current_calls = 0;
};
std::string CoreStatus(std::string_view action_id, const CoreStatusFields& fields);

std::string Ping(std::string_view action_id, std::chrono::system_clock::time_point now);

std::string Getvar(std::string_view action_id, std::string_view variable, std::string_view value);

// The CLI output goes out as the CLI wrote it, lines ending in a bare line feed.
std::string CommandFollows(std::string_view action_id, std::string_view output);

std::string Challenge(std::string_view action_id, std::string_view challenge);

// The Message that Asterisk's handler of `action` (lower case) writes on success; empty for actions
// whose success carries none.
std::string SuccessMessage(std::string_view action);

}  // namespace amisim::answers
