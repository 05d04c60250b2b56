/*
 * Builds the whole event text in memory before anything is measured. MakeCallStream derives a
 * call's extensions, channel names and ids from its index alone, so the steps that start and end a
 * call agree without a shared table. ChannelEvent writes one complete message with its closing
 * blank line, so messages can be parsed singly or joined into a stream. A start gives eight
 * messages and an end two, and users of the stream compute positions from these counts.
 */
#pragma once
// Generates an Asterisk 20 style AMI stream of plain desk-phone calls with a steady number of
// live calls: each call rings, is answered, talks and hangs up, and a new one starts in its place.
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// calls counts the calls started, including those still up when the stream stops.
struct CallStream {
    std::vector<std::string> messages;
    std::size_t calls = 0;
};

// extra holds whole header lines, each with its own line end, because the blank line that closes
// the message follows directly.
inline std::string ChannelEvent(const char* event, const std::string& chan, const char* state_num,
                                const char* state, const std::string& num, const std::string& exten,
                                const std::string& uid, const std::string& extra = "") {
    return std::string("Event: ") + event + "\r\nPrivilege: call,all\r\nChannel: " + chan +
           "\r\nChannelState: " + state_num + "\r\nChannelStateDesc: " + state + "\r\nCallerIDNum: " + num +
           "\r\nCallerIDName: User " + num + "\r\nConnectedLineNum: <unknown>\r\nConnectedLineName: <unknown>" +
           "\r\nLanguage: en\r\nAccountCode: \r\nContext: from-internal\r\nExten: " + exten +
           "\r\nPriority: 1\r\nUniqueid: " + uid + "\r\nLinkedid: " + uid + "\r\n" + extra + "\r\n";
}

// `live` calls at once, `total` calls in all. Extensions come from 1000 + i (callers) and
// 5000 + i (called), so a users file listing them makes every party an extension.
inline CallStream MakeCallStream(std::size_t live, std::size_t total) {
    CallStream s;
    auto start = [&](std::size_t i, std::vector<std::string>& out) {
        // Extensions repeat after 4,000 calls: call 4001 uses 1001 and 5001 again, like call 1.
        std::string a = std::to_string(1000 + i % 4000), b = std::to_string(5000 + i % 4000);
        char ca[64], cb[64];
        // Hexadecimal here, decimal in the unique ids: call 10 has channel suffixes 00000014 and
        // 00000015 but ids ending in .20 and .21.
        std::snprintf(ca, sizeof ca, "PJSIP/%s-%08zx", a.c_str(), 2 * i);
        std::snprintf(cb, sizeof cb, "PJSIP/%s-%08zx", b.c_str(), 2 * i + 1);
        std::string ua = "1797300664." + std::to_string(2 * i), ub = "1797300664." + std::to_string(2 * i + 1);
        out.push_back(ChannelEvent("Newchannel", ca, "4", "Ring", a, b, ua));
        out.push_back(ChannelEvent("Newexten", ca, "4", "Ring", a, b, ua, "Extension: " + b + "\r\nApplication: Dial\r\nAppData: PJSIP/" + b + "\r\n"));
        out.push_back(ChannelEvent("Newchannel", cb, "0", "Down", b, "s", ub));
        out.push_back(ChannelEvent("DialBegin", ca, "4", "Ring", a, b, ua,
                                   std::string("DestChannel: ") + cb + "\r\nDestChannelState: 0\r\nDialString: " + b + "\r\n"));
        out.push_back(ChannelEvent("Newstate", cb, "5", "Ringing", b, "s", ub));
        out.push_back(ChannelEvent("Newstate", cb, "6", "Up", b, "s", ub));
        out.push_back(ChannelEvent("DialEnd", ca, "4", "Ring", a, b, ua,
                                   std::string("DestChannel: ") + cb + "\r\nDialStatus: ANSWER\r\n"));
        out.push_back(ChannelEvent("Newstate", ca, "6", "Up", a, b, ua));
    };
    auto end = [&](std::size_t i, std::vector<std::string>& out) {
        // These names must be formed exactly as in start, or the hangups would name channels that
        // never existed.
        std::string a = std::to_string(1000 + i % 4000), b = std::to_string(5000 + i % 4000);
        char ca[64], cb[64];
        std::snprintf(ca, sizeof ca, "PJSIP/%s-%08zx", a.c_str(), 2 * i);
        std::snprintf(cb, sizeof cb, "PJSIP/%s-%08zx", b.c_str(), 2 * i + 1);
        std::string ua = "1797300664." + std::to_string(2 * i), ub = "1797300664." + std::to_string(2 * i + 1);
        out.push_back(ChannelEvent("Hangup", cb, "6", "Up", b, "s", ub, "Cause: 16\r\nCause-txt: Normal Clearing\r\n"));
        out.push_back(ChannelEvent("Hangup", ca, "6", "Up", a, b, ua, "Cause: 16\r\nCause-txt: Normal Clearing\r\n"));
    };
    for (std::size_t i = 0; i < live && i < total; ++i) start(i, s.messages);
    // The oldest call ends before the next starts, so live is never exceeded. With live 10 and
    // total 10,000 that makes 80,000 start and 19,980 end messages.
    for (std::size_t i = live; i < total; ++i) {
        end(i - live, s.messages);
        start(i, s.messages);
    }
    s.calls = total;
    return s;
}

}  // namespace bench
