/*
 * Checks that AMI byte streams are cut into the same messages however they arrive, line by line
 * through AddLine or in whole reads through Take. Two pumps drive a framer from a LineReader on a
 * socket pair, while ByLines and ByChunks drive one straight from memory. The line-by-line result
 * is the reference for Take, and hand-written messages and drop counts pin that reference down.
 * Tests that make the framer drop a message replace the shared log sink first and reset it
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "activecalls/ami/ami_framer.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/line_reader.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace quodex::ami {
namespace {

using Clock = std::chrono::steady_clock;

struct SocketPair {
    int fds[2];
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void Write(std::string_view s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), (ssize_t)s.size()); }
    void CloseWriter() {
        ::close(fds[1]);
        // Marks the end as closed so the destructor doesn't close the number again, which by then
        // may belong to another descriptor.
        fds[1] = -1;
    }
};

// Reads what is there without waiting (deadline = now), or everything up to the close.
void Pump(LineReader& reader, AmiFramer& framer, std::vector<std::string>& out, bool until_close) {
    for (;;) {
        std::string_view line;
        // With until_close the call may block, so the writer must get closed or the loop never
        // ends. Otherwise the deadline has already come, and kTimeout ends the loop once the
        // waiting lines are used up.
        auto status = until_close ? reader.ReadLine(line) : reader.ReadLine(line, Clock::now());
        if (status == LineReader::Status::kClosed || status == LineReader::Status::kTimeout) return;
        // A too-long piece is flagged because it does not end where the line ends. The message is
        // copied at once, as the next AddLine can change message().
        if (framer.AddLine(line, status == LineReader::Status::kTooLong)) out.push_back(framer.message());
    }
}

// The same through Peek and Take, the way the link reads.
void PumpTake(LineReader& reader, AmiFramer& framer, std::vector<std::string>& out, bool until_close) {
    for (;;) {
        std::string_view data;
        auto status = until_close ? reader.Peek(data) : reader.Peek(data, Clock::now());
        if (status == LineReader::Status::kClosed || status == LineReader::Status::kTimeout) return;
        // Take moves the front of data past what it used, so the drop in size is what the reader
        // must consume: 30 bytes before and 8 after means 22 consumed, with the 8 left for the
        // next Peek.
        std::size_t had = data.size();
        auto message = framer.Take(data);
        reader.Consume(had - data.size());
        if (message) out.emplace_back(*message);
    }
}

std::string Escaped(std::string_view s) {
    std::string out;
    for (char c : s) out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

// What line-by-line framing makes of `stream` (the lines a reader hands out, the last one only
// with its line feed).
struct Framed {
    std::vector<std::string> messages;
    std::size_t dropped = 0;
    bool operator==(const Framed&) const = default;
};

Framed ByLines(std::string_view stream) {
    Framed f;
    AmiFramer framer;
    for (std::size_t pos = 0;;) {
        std::size_t nl = stream.find('\n', pos);
        if (nl == std::string_view::npos) break;
        // The line feed goes along with the line, since only an exact "\r\n" ends a message.
        // "A\r\n\r\n" gives "A\r\n" (pos 0, nl 2) and then "\r\n" (pos 3, nl 4).
        if (framer.AddLine(stream.substr(pos, nl + 1 - pos))) f.messages.push_back(framer.message());
        pos = nl + 1;
    }
    f.dropped = framer.dropped();
    return f;
}

// What Take makes of `stream` handed over in pieces of the given sizes (cycled).
Framed ByChunks(std::string_view stream, const std::vector<std::size_t>& sizes) {
    Framed f;
    AmiFramer framer;
    // An empty sizes would divide by zero, and sizes of only zeros would never advance pos. {1, 2,
    // 5} on 10 bytes gives pieces of 1, 2, 5, 1 and 1, the last one clipped by substr.
    for (std::size_t pos = 0, k = 0; pos < stream.size(); ++k) {
        std::string chunk(stream.substr(pos, sizes[k % sizes.size()]));  // its own buffer, as a read's
        pos += chunk.size();
        std::string_view data(chunk);
        // Ends only if Take keeps shrinking data. The chunk dies with this pass, so messages are
        // copied out here and the framer has to keep its own copy of an unfinished one.
        while (!data.empty())
            if (auto m = framer.Take(data)) f.messages.emplace_back(*m);
    }
    f.dropped = framer.dropped();
    return f;
}

const std::string kStream =
    "Event: Newchannel\r\nChannel: SIP/201-1\r\nCallerIDName: Alice\r\n\r\n"
    "Response: Success\r\nActionID: 12\r\nMessage: ok\r\n\r\n"
    "Event: Hangup\r\nChannel: SIP/201-1\r\nCause-txt: Normal Clearing\r\n\r\n";

TEST(Framing, SplitAtEveryByteGivesTheSameMessages) {
    const std::vector<std::string> want = {
        "Event: Newchannel\r\nChannel: SIP/201-1\r\nCallerIDName: Alice\r\n\r\n",
        "Response: Success\r\nActionID: 12\r\nMessage: ok\r\n\r\n",
        "Event: Hangup\r\nChannel: SIP/201-1\r\nCause-txt: Normal Clearing\r\n\r\n"};
    // Cuts 0 and size() make one of the two writes empty; cut 18 falls between the "\r" and "\n"
    // of the first line.
    for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
        SocketPair sp;
        LineReader reader(sp.fds[0]);
        AmiFramer framer;
        std::vector<std::string> got;
        sp.Write(kStream.substr(0, cut));
        Pump(reader, framer, got, false);
        sp.Write(kStream.substr(cut));
        sp.CloseWriter();
        Pump(reader, framer, got, true);
        ASSERT_EQ(got, want) << "cut at " << cut;
    }
    for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
        SocketPair sp;
        LineReader reader(sp.fds[0]);
        AmiFramer framer;
        std::vector<std::string> got;
        sp.Write(kStream.substr(0, cut));
        PumpTake(reader, framer, got, false);
        sp.Write(kStream.substr(cut));
        sp.CloseWriter();
        PumpTake(reader, framer, got, true);
        ASSERT_EQ(got, want) << "taken, cut at " << cut;
    }
}

// Whole reads cut where line-by-line framing cuts, however the bytes arrive: every line end
// kind, empty lines, a "\r" or a line feed as the last byte of a read, empty messages.
TEST(Framing, TakeCutsAsLineByLine) {
    const std::vector<std::string> pieces = {"Event: A",
                                             "\r\n",
                                             "\n",
                                             "\r",
                                             "\r\n\r\n",
                                             "\n\r\n",
                                             " ",
                                             "x: y",
                                             ":",
                                             "\r\r\n",
                                             "Response: Success\r\n"};
    const std::vector<std::vector<std::size_t>> chunkings = {{1}, {2}, {3}, {1, 2, 5}, {7}, {16}, {4096}};
    // The fixed seed gives the same streams on every run. The shift below drops the low bits,
    // which repeat after short periods in a generator of this kind (the lowest just alternates).
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    std::size_t messages = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string stream;
        for (int k = 1 + next() % 20; k > 0; --k) stream += pieces[next() % pieces.size()];
        Framed want = ByLines(stream);
        messages += want.messages.size();
        for (const auto& sizes : chunkings) ASSERT_EQ(ByChunks(stream, sizes), want) << Escaped(stream);
    }
    // More than one message per round on average, so the agreement can't come from streams that
    // hold none.
    EXPECT_GT(messages, 3000u);
    for (const auto& entry : std::filesystem::directory_iterator(QUODEX_SHARED_DIR "/ami-traces")) {
        if (entry.path().extension() != ".ami") continue;
        std::string data = testing::ReadFile(entry.path());
        Framed want = ByLines(data);
        for (const auto& sizes : std::vector<std::vector<std::size_t>>{{16 * 1024}, {1}, {13, 100}})
            ASSERT_EQ(ByChunks(data, sizes), want) << entry.path();
    }
}

TEST(Framing, TakeDropsRunawayMessagesAsLineByLine) {
    log::SetSink([](std::string_view) {});
    const std::string line = "X: " + std::string(1000, 'x') + "\r\n";
    // Grows until one more line would leave no room for the blank line. With a limit of 1048576
    // that is 12 + 1043 * 1005 = 1048227 bytes, 1048229 with the blank line, and 1049234 with one
    // line more.
    std::string big = "Event: Big\r\n";
    while (big.size() + line.size() + 2 <= AmiFramer::kMaxMessage) big += line;
    // The 18 is the 14 bytes of "Event: Limit\r\n" plus the 4 of the two line ends, so the blank
    // line counts towards the limit.
    std::string at_limit = "Event: Limit\r\n" + std::string(AmiFramer::kMaxMessage - 18, 'v') + "\r\n\r\n";
    ASSERT_EQ(at_limit.size(), AmiFramer::kMaxMessage);
    const std::string next = "Event: Next\r\n\r\n";
    struct Case {
        const char* name;
        std::string stream;
        std::size_t dropped;
    } cases[] = {
        {"just under", big + "\r\n" + next, 0},
        {"one line over", big + line + "\r\n" + next, 1},
        {"exactly at the limit", at_limit + next, 0},
        {"one byte over", "E" + at_limit + next, 1},
        {"a line without an end in sight",
         "Event: Big\r\nX: " + std::string(3 << 20, 'x') + "\r\n\r\n" + next, 1},
        {"two in a row", big + line + "\r\n" + big + line + "\r\n" + next, 2},
    };
    for (const auto& c : cases) {
        Framed want = ByLines(c.stream);
        // Checks the reference itself; ByLines and ByChunks could otherwise agree on the same
        // wrong count.
        EXPECT_EQ(want.dropped, c.dropped) << c.name;
        ASSERT_FALSE(want.messages.empty()) << c.name;
        EXPECT_EQ(want.messages.back(), next) << c.name;
        // The last size hands over the whole stream at once, so a message that is too long must be
        // dropped even when it lies whole in one read.
        for (const auto& sizes :
             std::vector<std::vector<std::size_t>>{{16 * 1024}, {1000, 3}, {c.stream.size()}})
            EXPECT_EQ(ByChunks(c.stream, sizes), want) << c.name;
    }
    log::SetSink(nullptr);
}

TEST(Framing, TakeHandsOutWholeMessagesWithoutACopy) {
    AmiFramer framer;
    std::string read = "Event: A\r\n\r\nEvent: B\r\n";
    std::string_view data(read);
    auto a = framer.Take(data);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "Event: A\r\n\r\n");
    EXPECT_EQ(a->data(), read.data()) << "a message that came whole is a view into the read";
    // data now starts at "Event: B\r\n". There is no blank line in it, so Take uses it all up and
    // holds it inside the framer until the next read brings the end.
    EXPECT_FALSE(framer.Take(data));
    EXPECT_TRUE(data.empty());
    std::string rest = "\r\n";
    data = rest;
    auto b = framer.Take(data);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, "Event: B\r\n\r\n") << "a message over two reads is put together";
}

TEST(Framing, PartialMessageAtCloseIsDropped) {
    SocketPair sp;
    LineReader reader(sp.fds[0]);
    AmiFramer framer;
    std::vector<std::string> got;
    sp.Write("Event: A\r\nChannel: x\r\n\r\nEvent: B\r\nChannel: y\r\n");
    sp.CloseWriter();
    Pump(reader, framer, got, true);
    EXPECT_EQ(got, std::vector<std::string>{"Event: A\r\nChannel: x\r\n\r\n"});
}

TEST(Framing, OnlyAnExactCrLfLineEndsAMessage) {
    AmiFramer framer;
    EXPECT_FALSE(framer.AddLine("Event: A\r\n"));
    EXPECT_FALSE(framer.AddLine("\n")) << "a bare line feed does not end a message";
    EXPECT_FALSE(framer.AddLine(" \r\n"));
    EXPECT_TRUE(framer.AddLine("\r\n"));
    EXPECT_EQ(framer.message(), "Event: A\r\n\n \r\n\r\n");
    EXPECT_TRUE(framer.AddLine("\r\n")) << "an empty line alone is a (headerless) message";
    EXPECT_EQ(framer.message(), "\r\n");
}

TEST(Framing, RunawayMessageIsDroppedAndTheStreamRecovers) {
    std::vector<std::string> lines;
    log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    AmiFramer framer;
    std::string big(1000, 'x');
    big = "X: " + big + "\r\n";
    bool completed = false;
    // Adds 1044 lines of 1005 bytes, 1049220 in all, so just the last one passes the limit of
    // 1048576.
    for (std::size_t total = 0; total <= AmiFramer::kMaxMessage; total += big.size())
        completed |= framer.AddLine(big);
    EXPECT_FALSE(completed);
    EXPECT_FALSE(framer.AddLine("\r\n")) << "the end of the dropped message";
    EXPECT_FALSE(framer.AddLine("Event: Next\r\n"));
    EXPECT_TRUE(framer.AddLine("\r\n"));
    EXPECT_EQ(framer.message(), "Event: Next\r\n\r\n");
    EXPECT_EQ(framer.dropped(), 1u);
    // The sink holds a reference to lines, so it must go before lines does.
    log::SetSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("AMI message longer than 1048576 bytes dropped"), std::string::npos);
}

TEST(Framing, EveryRealCaptureFramesAndParses) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUODEX_SHARED_DIR "/ami-traces")) {
        if (entry.path().extension() != ".ami") continue;
        ++files;
        std::string data = testing::ReadFile(entry.path());
        SocketPair sp;
        LineReader reader(sp.fds[0]);
        AmiFramer framer;
        std::vector<std::string> got;
        // Writes from its own thread because a capture can be larger than the socket buffer, and a
        // blocking write would then wait for a reader that hasn't started.
        std::thread writer([&] {
            sp.Write(data);
            sp.CloseWriter();
        });
        Pump(reader, framer, got, true);
        writer.join();
        std::size_t parsed_ok = 0;
        for (const auto& m : got) {
            auto parsed = createAmiStruct(m);
            if (!parsed.err && (parsed.value.IsDefined("Event") || parsed.value.IsDefined("Response")))
                ++parsed_ok;
        }
        EXPECT_GT(parsed_ok, 0u) << entry.path();
        // Each blank line ends exactly one message (a lone blank line is a message of its own).
        for (const auto& m : got) {
            // This one is two bytes long, so size() - 4 below would wrap around. For "Event:
            // A\r\n\r\n", 12 bytes, the first blank line must be found at 8.
            if (m == "\r\n") continue;
            EXPECT_EQ(m.find("\r\n\r\n"), m.size() - 4) << entry.path();
        }
    }
    EXPECT_GE(files, 20u);
}

}  // namespace
}  // namespace quodex::ami
