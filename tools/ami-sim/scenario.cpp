/*
 * Turns a text of AMI messages and pause lines into the ordered steps a replay sends. LoadScenario
 * reads a file whole and hands it to ParseScenario, which gathers lines into a block until an
 * empty line, a directive or the end of the text closes it. A closed block becomes a step or is
 * dropped, judged by its headers and by whether a message was kept before it. The first bad
 * directive ends the parse with an error instead of a scenario.
 */
#include "scenario.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "wire.hpp"

namespace amisim {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "#! sleep 200" pauses for 200 ms. Anything else after "#!" is a mistake in the file, and a replay
// that silently ignored it would run a different scenario than its author wrote.
quodex::Result<std::chrono::milliseconds> ParseDirective(std::string_view body) {
    body = Trim(body);
    auto blank = body.find_first_of(" \t");
    auto word = body.substr(0, blank);
    auto arg = blank == std::string_view::npos ? std::string_view{} : Trim(body.substr(blank));
    unsigned long ms = 0;
    // Parsing into an unsigned type refuses a minus sign, and comparing end with the end of arg
    // refuses a tail: "200" passes, while "-5", "20x" and a number too large for unsigned long do
    // not.
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), ms);
    if (word == "sleep" && !arg.empty() && ec == std::errc() && end == arg.data() + arg.size())
        return std::chrono::milliseconds(ms);
    return quodex::Error::New("(ParseScenario) bad directive: #!" + std::string(body));
}

// The login answer and FullyBooted at the head of a capture belong to the capture's own session; the
// simulator sends its own for every login, so replaying them would show the client a second login.
bool IsLoginPreamble(const std::vector<Header>& headers) {
    if (headers.empty()) return false;
    const auto& [name, value] = headers.front();
    if (EqualsNoCase(name, "Response")) {
        auto message = FindHeader(headers, "Message");
        return message == "Authentication accepted" || message == "Authentication failed";
    }
    return EqualsNoCase(name, "Event") && value == "FullyBooted";
}

}  // namespace

std::size_t Scenario::MessageCount() const {
    std::size_t n = 0;
    for (const auto& step : steps) n += step.message.empty() ? 0 : 1;
    return n;
}

quodex::Result<Scenario> ParseScenario(std::string_view text, std::string name) {
    Scenario scenario{std::move(name), {}};
    std::string block;
    bool kept_any = false;
    bool seen_content = false;

    auto finish_block = [&] {
        if (block.empty()) return;
        auto headers = ParseHeaders(block);
        bool client_action = !headers.empty() && EqualsNoCase(headers.front().first, "Action");
        // A block counts as preamble only until the first message is kept, so a FullyBooted
        // further down is replayed like other events. Pauses do not set kept_any.
        bool preamble = !kept_any && IsLoginPreamble(headers);
        if (!client_action && !preamble) {
            scenario.steps.push_back({block + "\r\n", {}});
            kept_any = true;
        }
        block.clear();
    };

    while (!text.empty()) {
        auto eol = text.find('\n');
        auto line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (!seen_content) {
            if (line.empty()) continue;
            seen_content = true;
            if (line.starts_with("Asterisk Call Manager/")) continue;
        }
        if (line.starts_with("#!")) {
            // Closing the block here puts the message above a directive ahead of its pause, even
            // when no empty line separates the two.
            finish_block();
            auto pause = ParseDirective(line.substr(2));
            if (!pause.ok()) return pause.err;
            scenario.steps.push_back({{}, pause.value});
            continue;
        }
        if (line.empty()) {
            finish_block();
            continue;
        }
        block.append(line).append("\r\n");
    }
    finish_block();
    return scenario;
}

quodex::Result<Scenario> LoadScenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // An empty file sets the fail bit on the string stream, not on the input, so it loads as a
    // scenario without steps.
    if (!in || in.bad()) return quodex::Error::New("(LoadScenario) cannot read " + path);
    return ParseScenario(text.str(), path);
}

}  // namespace amisim
