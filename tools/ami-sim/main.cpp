// ami-sim: an Asterisk manager interface for the demo and for trying the server by hand. Runs until
// it gets SIGINT or SIGTERM.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "simulator.hpp"

namespace {

// A view of a string literal, so its data() ends in a null character and can be passed to fputs.
constexpr std::string_view kUsage =
    "usage: ami-sim [--host 127.0.0.1] [--port 5038] [--user U] [--secret S] [--ami-version V]\n"
    "               [--replay FILE]... [--pace-ms N] [--loop] [--reload-date D --reload-time T]\n"
    "               [--var NAME=VALUE]... [--write CLASS,...]\n"
    "               [--users EXT[:NAME],...] [--dialect 11|13] [--ring-first]\n"
    "               [--conference meetme|confbridge] [--answer-ms N] [--trunk DEVICE]\n"
    "               [--load-calls N] [--load-rate PER_MINUTE] [--call-seconds MIN-MAX] [--seed N]\n"
    "  --port 0 picks a free port. With --replay, each session gets the files replayed after its\n"
    "  login (with --loop, over and over). --var answers Getvar; NAME may be \"CHANNEL VARIABLE\".\n"
    "  --write gives the account only these write classes (manager.conf write=; default all).\n"
    "  --users names the exchange's users: extension EXT in context from-internal with the desk\n"
    "  phone SIP/EXT. --dialect picks the events of Asterisk 11 or of Asterisk 13 and later\n"
    "  (default); with --ring-first a dialled phone rings before its DialBegin (IAX2 on Asterisk\n"
    "  20); --conference the application of the Conference extension (default meetme).\n"
    "  Phones answer after --answer-ms (default 1000). --load-calls N keeps up to N\n"
    "  random calls between the users going, each --call-seconds long (default 20-60).\n";

void LogLine(std::string_view line) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // The reentrant form, since lines may be logged from several threads at once and localtime
    // would share one buffer among them.
    localtime_r(&secs, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    // The precision argument bounds the text, because a string_view need not end in a null
    // character.
    std::fprintf(stderr, "ami-sim: %s.%03d %.*s\n", stamp, static_cast<int>(ms),
                 static_cast<int>(line.size()), line.data());
}

// Ends the process with status 2, so code after a failed check can rely on its value being good.
// An empty problem prints the usage text alone.
[[noreturn]] void Usage(std::string_view problem) {
    if (!problem.empty())
        std::fprintf(stderr, "ami-sim: %.*s\n", static_cast<int>(problem.size()), problem.data());
    std::fputs(kUsage.data(), stderr);
    std::exit(2);
}

// "201,202:Bob 202" -> users with desk phones SIP/201 and SIP/202.
bool ParseUsers(const std::string& text, std::vector<amisim::PbxUser>& users) {
    std::size_t pos = 0;
    // The bound is inclusive so that an empty item at the end is seen: for "201," the second pass
    // starts at position 4, the text's size, finds nothing and refuses the list.
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        auto item = text.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty()) return false;
        amisim::PbxUser user;
        auto colon = item.find(':');
        user.extension = item.substr(0, colon);
        // "201" gets the name "Phone 201", while "202:Bob 202" gets "Bob 202". Only the first
        // colon separates, so a name may contain others.
        user.name = colon == std::string::npos ? "Phone " + user.extension : item.substr(colon + 1);
        if (user.extension.empty()) return false;
        user.phone = "SIP/" + user.extension;
        // Appends to what is there, so a repeated --users adds to the list.
        users.push_back(std::move(user));
    }
    return !users.empty();
}

bool ParseNumber(std::string_view text, unsigned long max, unsigned long& out) {
    // At most ten digits, which a 64-bit unsigned long holds without wrapping. Signs, spaces and
    // empty text are refused.
    if (text.empty() || text.size() > 10) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<unsigned long>(c - '0');
    }
    // out has been written even when the range check fails, so callers use it only after a true
    // result.
    return out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    amisim::Options options;
    unsigned long port = 5038;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        // Options without a value are handled before the value check below, so they may stand last
        // on the command line.
        if (arg == "--loop") {
            options.replay_loop = true;
            continue;
        }
        if (arg == "--ring-first") {
            options.pbx.ring_first = true;
            continue;
        }
        if (i + 1 >= argc) Usage("missing value after " + std::string(arg));
        // Takes the next argument whatever it looks like: "--port --loop" tries "--loop" as the
        // port and is refused as a bad number.
        std::string value = argv[++i];
        unsigned long number = 0;
        if (arg == "--host") {
            options.host = value;
        } else if (arg == "--port") {
            if (!ParseNumber(value, 65535, number)) Usage("bad port " + value);
            port = number;
        } else if (arg == "--user") {
            options.username = value;
        } else if (arg == "--secret") {
            options.secret = value;
        } else if (arg == "--ami-version") {
            options.version = value;
        } else if (arg == "--replay") {
            // Scenarios are loaded while the options are parsed, so an unreadable one stops the
            // program before it listens. The files keep their command-line order.
            auto scenario = amisim::LoadScenario(value);
            if (!scenario.ok()) Usage(scenario.err.text());
            options.replay_after_login.push_back(std::move(scenario.value));
        } else if (arg == "--pace-ms") {
            if (!ParseNumber(value, 3600000, number)) Usage("bad pace " + value);
            options.replay_pace = std::chrono::milliseconds(number);
        } else if (arg == "--reload-date") {
            options.reload_date = value;
        } else if (arg == "--reload-time") {
            options.reload_time = value;
        } else if (arg == "--var") {
            // Splits at the first equals sign, so "A=b=c" sets A to "b=c". A later --var with the
            // same name replaces the earlier value.
            auto eq = value.find('=');
            if (eq == std::string::npos) Usage("bad --var " + value);
            options.variables[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (arg == "--write") {
            for (std::size_t pos = 0; pos <= value.size();) {
                // std::min turns "not found" into the end of the text. Empty items are skipped, so
                // "call,,originate" gives two classes.
                auto comma = std::min(value.find(',', pos), value.size());
                if (comma > pos) options.write_classes.push_back(value.substr(pos, comma - pos));
                pos = comma + 1;
            }
        } else if (arg == "--users") {
            if (!ParseUsers(value, options.pbx.users)) Usage("bad --users " + value);
        } else if (arg == "--dialect") {
            // "1.8" is accepted as another name for the older dialect, and "20" for the newer one.
            if (value == "11" || value == "1.8") options.pbx.dialect = amisim::Dialect::kAsterisk11;
            else if (value == "13" || value == "20") options.pbx.dialect = amisim::Dialect::kAsterisk13;
            else Usage("bad --dialect " + value);
        } else if (arg == "--conference") {
            if (value == "meetme") options.pbx.conference = amisim::ConferenceApp::kMeetMe;
            else if (value == "confbridge") options.pbx.conference = amisim::ConferenceApp::kConfBridge;
            else Usage("bad --conference " + value);
        } else if (arg == "--answer-ms") {
            if (!ParseNumber(value, 3600000, number)) Usage("bad --answer-ms " + value);
            options.pbx.answer_after = std::chrono::milliseconds(number);
        } else if (arg == "--trunk") {
            options.pbx.trunk = value;
        } else if (arg == "--load-calls") {
            // Zero is refused here because max_calls 0 means that there is no load.
            if (!ParseNumber(value, 10000, number) || number == 0) Usage("bad --load-calls " + value);
            options.load.max_calls = number;
        } else if (arg == "--load-rate") {
            if (!ParseNumber(value, 100000, number) || number == 0) Usage("bad --load-rate " + value);
            options.load.calls_per_minute = static_cast<double>(number);
        } else if (arg == "--call-seconds") {
            // Both ends are needed, as in "20-60". Equal ends such as "30-30" are allowed and give
            // every call the same length.
            auto dash = value.find('-');
            unsigned long low = 0, high = 0;
            if (dash == std::string::npos || !ParseNumber(value.substr(0, dash), 86400, low) ||
                !ParseNumber(value.substr(dash + 1), 86400, high) || low > high)
                Usage("bad --call-seconds " + value);
            options.load.min_duration = std::chrono::seconds(low);
            options.load.max_duration = std::chrono::seconds(high);
        } else if (arg == "--seed") {
            // The limit lies below 2 to the power of 32, so the cast that follows loses nothing.
            if (!ParseNumber(value, 4000000000UL, number)) Usage("bad --seed " + value);
            options.load.seed = static_cast<std::uint32_t>(number);
        } else {
            Usage("unknown option " + std::string(arg));
        }
    }
    // Checked after all options are read, so --load-calls may come before --users. A call needs
    // two different users.
    if (options.load.max_calls > 0 && options.pbx.users.size() < 2) Usage("--load-calls needs two --users");
    options.log = LogLine;

    // The signals are taken by sigwait below, so every thread must have them blocked from the start.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Copied first, because options is moved into the simulator on the next line and the ready
    // line still needs the host.
    std::string host = options.host;
    amisim::Simulator simulator(std::move(options));
    uint16_t bound = simulator.Start(static_cast<uint16_t>(port));
    // Start answers the port really bound, which matters when port 0 was asked for; 0 means it
    // could not start. Status 1 keeps this apart from the usage errors' 2.
    if (bound == 0) return 1;
    // Scripts wait for this line; it goes to both streams so either can be watched.
    std::string ready = "ami-sim listening on " + host + ":" + std::to_string(bound) + "\n";
    std::fputs(ready.c_str(), stdout);
    // stdout is usually fully buffered when it is a pipe, so without the flush a waiting script
    // would not see the line.
    std::fflush(stdout);
    std::fputs(ready.c_str(), stderr);

    int signal = 0;
    // Waits on the main thread rather than in a signal handler, so Stop runs in ordinary code and
    // may lock and join threads.
    sigwait(&stop_signals, &signal);
    LogLine(signal == SIGINT ? "SIGINT, stopping" : "SIGTERM, stopping");
    simulator.Stop();
    return 0;
}
