// The parser against the header pattern run by RE2 (header_oracle.hpp), header for header.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "activecalls/ami/ami_struct.hpp"
#include "header_oracle.hpp"
#include "support/scenario.hpp"
#include "support/temp_dir.hpp"

namespace quodex::ami {
namespace {

// A text the parser refuses gives no headers, so it agrees with the oracle only where the pattern
// finds none either. Comparing the vectors also checks order: a repeated name has to keep its
// first place, as in SetHeader.
oracle::Headers Parsed(std::string_view text) {
    oracle::Headers h;
    auto r = createAmiStruct(text);
    if (r.err) return h;
    for (const auto& [k, v] : r.value.headers()) h.emplace_back(k, v);
    return h;
}

std::string Shown(std::string_view s) {
    std::string out;
    // With unsigned char the byte 0xFF stays 255; as a negative char it would be formatted as
    // FFFFFFFF.
    for (unsigned char c : s) {
        // The backslash is escaped too, so a "\x0D" in the output is a real carriage return and
        // not four characters of the text.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

TEST(HeaderOracle, EveryCapturedMessage) {
    std::size_t messages = 0, headers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUODEX_SHARED_DIR "/ami-traces")) {
        if (entry.path().extension() != ".ami") continue;
        for (const auto& m : scenarios::FrameCapture(testing::ReadFile(entry.path()))) {
            ++messages;
            auto want = oracle::ByPatternLatin1(m);
            headers += want.size();
            ASSERT_EQ(Parsed(m), want) << entry.path() << ": " << Shown(m);
            if (oracle::IsValidUtf8(m)) {
                ASSERT_EQ(oracle::ByPatternUtf8(m), want) << Shown(m);
            }
        }
    }
    // Sets a floor under the captures, so the loop can't pass by comparing little or nothing; the
    // next check asks for more than ten headers a message on average.
    EXPECT_GT(messages, 1000u);
    EXPECT_GT(headers, 10 * messages);
}

// Texts put together from the pieces the rules turn on: line ends of every kind, blanks, colons,
// word and non-word starts, bytes that are not UTF-8, and empty lines.
TEST(HeaderOracle, GeneratedTexts) {
    const std::vector<std::string> pieces = {"Event: X",
                                             "Channel",
                                             "Name",
                                             ": ",
                                             ":",
                                             ":\t",
                                             ":\n",
                                             "\r\n",
                                             "\n",
                                             "\r",
                                             " ",
                                             "\t",
                                             "\f",
                                             "\v",
                                             "value",
                                             "a b",
                                             "-Dash",
                                             "_u",
                                             "9",
                                             "\xC3\xA9",
                                             "\xC3",
                                             "\xFF",
                                             "\x80",
                                             "\xE2\x82",
                                             "\xED\xA0\x80",
                                             "\xF4\x90\x80\x80",
                                             "\xC0\xAF",
                                             std::string("\0", 1),
                                             "\r\n\r\n",
                                             "Output: ",
                                             "--END COMMAND--",
                                             "Key: v \r\n",
                                             "K: \r\n",
                                             "Tab:\tv\r\n"};
    // The fixed seed and plain modulo give the same texts with every standard library, which a std
    // distribution would not promise.
    std::mt19937 rng(19);
    std::size_t with_headers = 0, invalid_utf8 = 0, encodings_differ = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        int count = 1 + static_cast<int>(rng() % 14);
        for (int k = 0; k < count; ++k) text += pieces[rng() % pieces.size()];
        // About half the texts end as a framed message does, the others wherever the last piece
        // stops.
        if (rng() % 2) text += "\r\n\r\n";
        auto want = oracle::ByPatternLatin1(text);
        ASSERT_EQ(Parsed(text), want) << Shown(text);
        with_headers += !want.empty();
        // Checked on the finished text because pieces can join up: "\xC3" followed by "\x80" is
        // valid, though neither is alone.
        if (oracle::IsValidUtf8(text)) {
            ASSERT_EQ(oracle::ByPatternUtf8(text), want) << Shown(text);
        } else {
            ++invalid_utf8;
            // The two readings may differ here, so this is counted and not asserted. For "Name:
            // \xFF\r\n" Latin-1 yields one header and UTF-8 none.
            encodings_differ += oracle::ByPatternUtf8(text) != want;
        }
    }
    // The mix reaches every side of the rules.
    EXPECT_GT(with_headers, 3000u);
    EXPECT_GT(invalid_utf8, 3000u);
    // Shows that taking Latin-1 as the oracle matters, in more than one text in a hundred.
    EXPECT_GT(encodings_differ, 300u);
}

}  // namespace
}  // namespace quodex::ami
