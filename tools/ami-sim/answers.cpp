/*
 * Builds AMI replies and the FullyBooted event as complete strings, ready to be sent: header lines
 * end in CRLF and an empty line ends each message. The functions share no state and insert values
 * unchanged, so a value must not contain line breaks. SuccessMessage is the exception, giving only
 * a text that suits the message argument of Response.
 */
#include "answers.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace amisim::answers {

namespace {

// An empty id leaves the header out altogether, so a request without an ActionID gets a reply
// without one.
void AppendId(std::string& out, std::string_view action_id) {
    if (!action_id.empty()) out.append("ActionID: ").append(action_id).append("\r\n");
}

}  // namespace

std::string Response(std::string_view response, std::string_view action_id, std::string_view message) {
    std::string out = "Response: ";
    out.append(response).append("\r\n");
    AppendId(out, action_id);
    // An empty message drops the whole header: Success with id 7 and no message gives the Response
    // line, the ActionID line and the empty line.
    if (!message.empty()) out.append("Message: ").append(message).append("\r\n");
    out.append("\r\n");
    return out;
}

// Takes no action id, because this is an event and not the reply to a request.
std::string FullyBooted(long uptime_s, long last_reload_s) {
    return "Event: FullyBooted\r\nPrivilege: system,all\r\nUptime: " + std::to_string(uptime_s) +
           "\r\nLastReload: " + std::to_string(last_reload_s) + "\r\nStatus: Fully Booted\r\n\r\n";
}

std::string CoreStatus(std::string_view action_id, const CoreStatusFields& f) {
    std::string out = "Response: Success\r\n";
    AppendId(out, action_id);
    out.append("CoreStartupDate: ").append(f.startup_date).append("\r\n");
    out.append("CoreStartupTime: ").append(f.startup_time).append("\r\n");
    out.append("CoreReloadDate: ").append(f.reload_date).append("\r\n");
    out.append("CoreReloadTime: ").append(f.reload_time).append("\r\n");
    // The second CRLF is the empty line that ends the message, so a new field has to go before
    // this one.
    out.append("CoreCurrentCalls: ").append(std::to_string(f.current_calls)).append("\r\n\r\n");
    return out;
}

std::string Ping(std::string_view action_id, std::chrono::system_clock::time_point now) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    char stamp[48];
    // The fraction is padded to six digits, or its value would change: 1500000250 microseconds
    // must read 1500.000250, not 1500.250. The casts match %lld whatever type count() returns.
    std::snprintf(stamp, sizeof stamp, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    std::string out = "Response: Success\r\n";
    AppendId(out, action_id);
    out.append("Ping: Pong\r\nTimestamp: ").append(stamp).append("\r\n\r\n");
    return out;
}

std::string Getvar(std::string_view action_id, std::string_view variable, std::string_view value) {
    std::string out = "Response: Success\r\n";
    AppendId(out, action_id);
    out.append("Variable: ").append(variable).append("\r\nValue: ").append(value).append("\r\n\r\n");
    return out;
}

std::string CommandFollows(std::string_view action_id, std::string_view output) {
    std::string out = "Response: Follows\r\nPrivilege: Command\r\n";
    AppendId(out, action_id);
    out.append(output);
    // The end marker must start on a line of its own, so a newline is added only where the output
    // lacks one: "a" becomes "a", newline, marker. Empty output needs none.
    if (!output.empty() && output.back() != '\n') out.append("\n");
    out.append("--END COMMAND--\r\n\r\n");
    return out;
}

std::string Challenge(std::string_view action_id, std::string_view challenge) {
    std::string out = "Response: Success\r\n";
    AppendId(out, action_id);
    out.append("Challenge: ").append(challenge).append("\r\n\r\n");
    return out;
}

// The lookup is exact and the names are in lower case, so the caller must lower the action first;
// "Hangup" would get the general "Success". The array size has to follow the entries: left too
// large, it adds empty pairs, and an empty action would match one of them.
std::string SuccessMessage(std::string_view action) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kMessages{{
        {"absolutetimeout", "Timeout Set"},
        {"atxfer", "Atxfer successfully queued"},
        {"blindtransfer", "Transfer succeeded"},
        {"bridge", "Channels have been bridged"},
        {"confbridgekick", "User kicked"},
        {"createconfig", "New configuration file created successfully"},
        {"dbdel", "Key deleted successfully"},
        {"dbput", "Updated database successfully"},
        {"hangup", "Channel Hungup"},
        {"meetmemute", "User muted"},
        {"meetmeunmute", "User unmuted"},
        {"monitor", "Started monitoring channel"},
        {"originate", "Originate successfully queued"},
        {"playdtmf", "DTMF successfully queued"},
        {"queueadd", "Added interface to queue"},
        {"queueremove", "Removed interface from queue"},
        {"redirect", "Redirect successful"},
        {"reload", "Module Reloaded"},
        {"setvar", "Variable Set"},
        {"stopmonitor", "Stopped monitoring channel"},
        {"updateconfig", ""},
        {"userevent", "Event Sent"},
    }};
    for (const auto& [name, message] : kMessages) {
        if (name == action) return std::string(message);
    }
    // For names not in the table. An entry with an empty text, such as updateconfig, returns that
    // empty text instead, and Response then writes no Message header.
    return "Success";
}

}  // namespace amisim::answers
