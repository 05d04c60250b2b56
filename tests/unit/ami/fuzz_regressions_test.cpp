// Inputs the fuzz targets of tests/fuzz found to be mishandled, kept as cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activecalls/ami/ami_framer.hpp"
#include "util/log.hpp"

namespace quodex::ami {
namespace {

struct Piece {
    std::string text;
    bool too_long = false;
};

// A line beyond LineReader's limit comes as pieces marked too long and then the rest of the line
// with its line feed. That rest ends the long line, not the message, even when it is just "\r\n"
// (the read that fetched the long part stopped right before the line's end).
TEST(FuzzRegressions, TheEndOfATooLongLineNeverEndsItsMessage) {
    const std::string big(64, 'x');  // stands for the megabyte LineReader hands out
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"headers after the long line",
         {{"Event: Big\r\n"},
          {"X: " + big, true},
          {"\r\n"},
          {"Channel: SIP/201-1\r\n"},
          {"\r\n"},
          {"Event: Next\r\n"},
          {"\r\n"}},
         {"Event: Next\r\n\r\n"}},
        {"the long line is the last one",
         {{"Event: Big\r\n"}, {"X: " + big, true}, {"\r\n"}, {"\r\n"}, {"Event: Next\r\n"}, {"\r\n"}},
         {"Event: Next\r\n\r\n"}},
        {"a line in several long pieces",
         {{"X: " + big, true},
          {big, true},
          {"\r\n"},
          {"Channel: SIP/201-1\r\n"},
          {"\r\n"},
          {"Event: Next\r\n"},
          {"\r\n"}},
         {"Event: Next\r\n\r\n"}},
        {"a longer rest of the line",
         {{"X: " + big, true},
          {"xy\r\n"},
          {"Channel: SIP/201-1\r\n"},
          {"\r\n"},
          {"Event: Next\r\n"},
          {"\r\n"}},
         {"Event: Next\r\n\r\n"}},
    };
    log::SetSink([](std::string_view) {});
    for (const auto& c : cases) {
        AmiFramer framer;
        std::vector<std::string> got;
        for (const auto& p : c.pieces)
            if (framer.AddLine(p.text, p.too_long)) got.push_back(framer.message());
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(framer.dropped(), 1u) << c.name;
    }
    log::SetSink(nullptr);
}

}  // namespace
}  // namespace quodex::ami
