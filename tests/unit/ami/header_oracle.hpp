#pragma once
// The header pattern the AMI parser's rules come from, run by RE2 as the oracle of the parser's
// differential tests (the unit tests here and tests/fuzz/ami_fuzz.cpp).
//
// RE2 reads text as UTF-8 by default; where a byte is not part of valid UTF-8 no character class
// matches it, so the pattern loses the header line that holds it. The parser treats such a byte
// as any other character that is not ASCII, which is what the same pattern does when RE2 reads
// the text as Latin-1 (one byte, one character). So:
//  - ByPatternLatin1 is the oracle for every text;
//  - on valid UTF-8 the UTF-8 reading must agree with it (and with the parser), which ties the
//    parser to the pattern exactly as it ran before.
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activecalls/ami/ami_struct.hpp"

namespace quodex::ami::oracle {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The pattern as the parser once ran it, (?m)^(\w[^:]*):\s(.*)\s$.
inline const re2::RE2& PatternUtf8() {
    return HeaderPattern();
}

inline const re2::RE2& PatternLatin1() {
    static const re2::RE2 re(HeaderPattern().pattern(), [] {
        re2::RE2::Options o;
        o.set_encoding(re2::RE2::Options::EncodingLatin1);
        return o;
    }());
    return re;
}

// Later headers of the same name replace the earlier value in its place.
inline void SetHeader(Headers& h, std::string_view name, std::string_view value) {
    for (auto& [k, v] : h) {
        if (k == name) {
            v.assign(value);
            return;
        }
    }
    h.emplace_back(name, value);
}

// Every match, one after the other, as the parser used to take them.
inline Headers ByPattern(std::string_view text, const re2::RE2& re) {
    Headers h;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece name, value;
    while (re2::RE2::FindAndConsume(&input, re, &name, &value))
        SetHeader(h, std::string_view(name.data(), name.size()),
                  std::string_view(value.data(), value.size()));
    return h;
}

inline Headers ByPatternLatin1(std::string_view text) {
    return ByPattern(text, PatternLatin1());
}
inline Headers ByPatternUtf8(std::string_view text) {
    return ByPattern(text, PatternUtf8());
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace quodex::ami::oracle
