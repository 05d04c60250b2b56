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
        fds[1] = -1;
    }
};

// Reads what is there without waiting (deadline = now), or everything up to the close.
void Pump(LineReader& reader, AmiFramer& framer, std::vector<std::string>& out, bool until_close) {
    for (;;) {
        std::string_view line;
        auto status = until_close ? reader.ReadLine(line) : reader.ReadLine(line, Clock::now());
        if (status == LineReader::Status::kClosed || status == LineReader::Status::kTimeout) return;
        if (framer.AddLine(line, status == LineReader::Status::kTooLong)) out.push_back(framer.message());
    }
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
    for (std::size_t total = 0; total <= AmiFramer::kMaxMessage; total += big.size())
        completed |= framer.AddLine(big);
    EXPECT_FALSE(completed);
    EXPECT_FALSE(framer.AddLine("\r\n")) << "the end of the dropped message";
    EXPECT_FALSE(framer.AddLine("Event: Next\r\n"));
    EXPECT_TRUE(framer.AddLine("\r\n"));
    EXPECT_EQ(framer.message(), "Event: Next\r\n\r\n");
    EXPECT_EQ(framer.dropped(), 1u);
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
        std::thread writer([&] {
            sp.Write(data);
            sp.CloseWriter();
        });
        Pump(reader, framer, got, true);
        writer.join();
        std::size_t parsed_ok = 0;
        for (const auto& m : got) {
            auto parsed = createAmiStruct(m);
            if (!parsed.err && (parsed.value.IsDefined("Event") || parsed.value.IsDefined("Response"))) ++parsed_ok;
        }
        EXPECT_GT(parsed_ok, 0u) << entry.path();
        // Each blank line ends exactly one message (a lone blank line is a message of its own).
        for (const auto& m : got) {
            if (m == "\r\n") continue;
            EXPECT_EQ(m.find("\r\n\r\n"), m.size() - 4) << entry.path();
        }
    }
    EXPECT_GE(files, 20u);
}

}  // namespace
}  // namespace quodex::ami
