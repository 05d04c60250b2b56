#pragma once
// What the fuzz targets share: a failed check prints what differed and aborts, so that libFuzzer
// keeps the input as a crash; and the log goes nowhere, as it would flood the fuzzer's output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/log.hpp"

namespace quodex::fuzz {

// Printable form of arbitrary bytes for the failure report.
inline std::string Show(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    out.push_back('"');
    return out;
}

[[noreturn]] inline void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "\n*** fuzz check failed: %s\n%s\n", what, detail.c_str());
    std::abort();
}

inline void SilenceLog() {
    static const bool once = [] {
        log::SetSink([](std::string_view) {});
        return true;
    }();
    (void)once;
}

}  // namespace quodex::fuzz

#define FUZZ_CHECK(cond, detail)                            \
    do {                                                    \
        if (!(cond)) ::quodex::fuzz::Fail(#cond, (detail)); \
    } while (0)
