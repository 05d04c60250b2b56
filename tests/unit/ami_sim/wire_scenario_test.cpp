// Reading action blocks and scenario files, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario.hpp"
#include "support/temp_dir.hpp"
#include "wire.hpp"

namespace amisim {
namespace {

std::vector<std::string> Frame(const std::vector<std::string_view>& pieces) {
    ActionFramer framer;
    std::vector<std::string> blocks;
    for (auto piece : pieces) {
        framer.Feed(piece);
        while (auto block = framer.Next()) blocks.push_back(*block);
    }
    return blocks;
}

TEST(ActionFramer, SameBlocksWhereverTheStreamIsCut) {
    // Empty lines before and between actions are ignored; CRLF and bare LF both end lines.
    const std::string stream =
        "\r\n\nAction: Login\r\nUsername: admin\r\n\r\n\r\naction: ping\nactionid: 7\n\nAction: Ping\r\n";
    const std::vector<std::string> want = {"Action: Login\r\nUsername: admin\r\n\r\n",
                                           "action: ping\nactionid: 7\n\n"};
    ASSERT_EQ(Frame({stream}), want);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        std::string_view s = stream;
        EXPECT_EQ(Frame({s.substr(0, cut), s.substr(cut)}), want) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_EQ(Frame(bytes), want);
}

TEST(ActionFramer, OverflowsOnAnEndlessBlock) {
    ActionFramer framer;
    std::string line = "X-Filler: " + std::string(1000, 'x') + "\r\n";
    for (int i = 0; i < 70 && !framer.Overflowed(); ++i) framer.Feed(line);
    EXPECT_TRUE(framer.Overflowed());
    EXPECT_FALSE(framer.Next().has_value());
}

TEST(ParseHeaders, NamesValuesAndCaseInsensitiveLookup) {
    auto headers = ParseHeaders("action: Getvar\r\nActionID:  \t id 1 \r\nno colon here\nVariable:X\n\r\n");
    std::vector<Header> want = {{"action", "Getvar"}, {"ActionID", "id 1 "}, {"Variable", "X"}};
    EXPECT_EQ(headers, want);
    EXPECT_EQ(FindHeader(headers, "ACTION"), "Getvar");
    EXPECT_EQ(FindHeader(headers, "actionid"), "id 1 ");
    EXPECT_EQ(FindHeader(headers, "Channel"), "");
}

TEST(ToWire, EndsEveryLineInCrlfAndTheMessageInAnEmptyLine) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"Event: A\nX: 1", "Event: A\r\nX: 1\r\n\r\n"},
        {"Event: A\r\nX: 1\r\n", "Event: A\r\nX: 1\r\n\r\n"},
        {"Event: A\r\n\r\n", "Event: A\r\n\r\n"},
        {"Event: A\n\n", "Event: A\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToWire(c.in), c.want) << c.in;
}

std::vector<std::string> Messages(const Scenario& s) {
    std::vector<std::string> out;
    for (const auto& step : s.steps)
        out.push_back(step.message.empty() ? "sleep " + std::to_string(step.sleep.count()) : step.message);
    return out;
}

TEST(ParseScenario, KeepsExchangeTrafficOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"LF file, no final empty line",
         "Event: A\nX: 1\n\nEvent: B\nY: 2",
         {"Event: A\r\nX: 1\r\n\r\n", "Event: B\r\nY: 2\r\n\r\n"}},
        {"greeting glued to the login answer, then FullyBooted",
         "Asterisk Call Manager/2.8.0\r\nResponse: Success\r\nActionID: 1\r\nMessage: Authentication "
         "accepted\r\n\r\nEvent: FullyBooted\r\nPrivilege: system,all\r\nStatus: Fully Booted\r\n\r\n"
         "Event: A\r\n\r\n",
         {"Event: A\r\n\r\n"}},
        {"client action blocks in any case are left out, extra empty lines collapse",
         "action: command\r\ncommand: core show version\r\n\r\n\r\n\r\nResponse: Follows\r\nPrivilege: "
         "Command\r\nx\r\n--END COMMAND--\r\n\r\nACTION: Ping\r\n\r\n",
         {"Response: Follows\r\nPrivilege: Command\r\nx\r\n--END COMMAND--\r\n\r\n"}},
        {"a refused login at the head is left out",
         "Asterisk Call Manager/1.3\nAction: login\nUsername: u\n\nResponse: Error\nMessage: Authentication "
         "failed\nActionID: 1\n\n",
         {}},
        {"login answer and FullyBooted later in the file are kept",
         "Event: A\n\nEvent: FullyBooted\nStatus: Fully Booted\n\n",
         {"Event: A\r\n\r\n", "Event: FullyBooted\r\nStatus: Fully Booted\r\n\r\n"}},
        {"sleep directives, also one that cuts a message",
         "#! sleep 20\nEvent: A\n#!  sleep\t5 \nEvent: B\n\n",
         {"sleep 20", "Event: A\r\n\r\n", "sleep 5", "Event: B\r\n\r\n"}},
        {"a greeting not on the first line is data",
         "Event: A\n\nAsterisk Call Manager/1.0\n\n",
         {"Event: A\r\n\r\n", "Asterisk Call Manager/1.0\r\n\r\n"}},
    };
    for (const auto& c : cases) {
        auto parsed = ParseScenario(c.text, "t");
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.err.text();
        EXPECT_EQ(Messages(parsed.value), c.want) << c.name;
    }
}

TEST(ParseScenario, RefusesUnknownDirectives) {
    for (const char* line : {"#! sleep", "#! sleep 2x", "#! wait 10", "#!"}) {
        auto parsed = ParseScenario(std::string("Event: A\n\n") + line + "\n", "t");
        EXPECT_FALSE(parsed.ok()) << line;
        EXPECT_EQ(parsed.err.text().rfind("(ParseScenario) bad directive: #!", 0), 0u) << parsed.err.text();
    }
}

TEST(LoadScenario, ReadsAFileAndReportsAMissingOne) {
    quodex::testing::TempDir dir;
    auto path = dir.Write("s.ami", "Event: A\r\n\r\n").string();
    auto loaded = LoadScenario(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value.name, path);
    EXPECT_EQ(loaded.value.MessageCount(), 1u);

    auto missing = LoadScenario(path + ".none");
    EXPECT_EQ(missing.err.text(), "(LoadScenario) cannot read " + path + ".none");
}

}  // namespace
}  // namespace amisim
