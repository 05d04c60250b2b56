// AMI messages per second on one core: parse only, framing + parse, parse + dispatch, and the whole
// reader path (framing + parse + dispatch + JSON), over an Asterisk 20 event mix and over a stream
// built from the real captures.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "activecalls/ami/ami_framer.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/dispatcher.hpp"
#include "call_stream.hpp"

using namespace quodex;

namespace {

// Cuts `stream` into messages as the link's reader does (reads of up to 16 KiB, messages taken
// out of them in place) and calls `on_message` with each.
template <class F>
void FrameStream(const std::string& stream, F&& on_message) {
    ami::AmiFramer framer;
    for (std::size_t pos = 0; pos < stream.size(); pos += 16 * 1024) {
        std::string_view read = std::string_view(stream).substr(pos, 16 * 1024);
        while (!read.empty())
            if (auto m = framer.Take(read)) on_message(*m);
    }
}

std::vector<std::string> SplitMessages(const std::string& data) {
    std::vector<std::string> out;
    FrameStream(data, [&](std::string_view m) {
        if (m != "\r\n") out.emplace_back(m);
    });
    return out;
}

std::vector<std::string> LoadCaptures() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(QUODEX_SHARED_DIR "/ami-traces")) {
        if (e.path().extension() != ".ami") continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        for (auto& m : SplitMessages(ss.str())) out.push_back(std::move(m));
    }
    return out;
}

// What the forwarding to clients costs at least: the JSON form of every message.
struct SerializingSink : ami::UpdateSink {
    std::size_t bytes = 0;
    void SendErrorMessage(const Error& e) override { bytes += e.text().size(); }
    void SendDebugMessage(std::string_view t) override { bytes += t.size(); }
    void sendAmiMessage(const ami::AmiStruct& m) override { bytes += m.String().size(); }
};

double CpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The best of three rounds in CPU time of this thread: the machine may be shared, and a
// benchmark that counts time spent waiting for a core measures the neighbours.
template <class F>
double BestRate(std::size_t count, F&& run) {
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        double t0 = CpuSeconds();
        run();
        best = std::max(best, count / (CpuSeconds() - t0));
    }
    return best;
}

struct Mix {
    const char* name;
    std::vector<std::string> msgs;
    std::string stream;
};

Mix Repeat(const char* name, const std::vector<std::string>& base, std::size_t at_least) {
    Mix mix{name, {}, {}};
    while (mix.msgs.size() < at_least) {
        for (const auto& m : base) {
            mix.msgs.push_back(m);
            mix.stream += m;
        }
    }
    return mix;
}

void Run(const Mix& mix) {
    std::printf("%s: %zu messages, %zu bytes (%.0f bytes each)\n", mix.name, mix.msgs.size(),
                mix.stream.size(), double(mix.stream.size()) / mix.msgs.size());
    std::size_t sink = 0;
    double parse = BestRate(mix.msgs.size(), [&] {
        for (const auto& m : mix.msgs) sink += ami::createAmiStruct(m).value.size();
    });
    std::printf("%s ami_parse_only: %.0f msgs/s\n", mix.name, parse);

    double frame_parse = BestRate(mix.msgs.size(), [&] {
        FrameStream(mix.stream, [&](std::string_view m) { sink += ami::createAmiStruct(m).value.size(); });
    });
    std::printf("%s ami_frame_parse: %.0f msgs/s (%.1f MB/s)\n", mix.name, frame_parse,
                frame_parse * mix.stream.size() / mix.msgs.size() / 1e6);

    std::mutex model_lock;
    ami::AmiDispatcher bare(model_lock, ami::EventTargets{});
    double dispatch = BestRate(mix.msgs.size(), [&] {
        for (const auto& m : mix.msgs) bare.ProcessAmi(m);
    });
    std::printf("%s ami_process_ami (parse + dispatch): %.0f msgs/s\n", mix.name, dispatch);

    SerializingSink serializing;
    ami::EventTargets targets;
    targets.updates = &serializing;
    ami::AmiDispatcher forwarding(model_lock, targets);
    double forward = BestRate(mix.msgs.size(), [&] {
        FrameStream(mix.stream, [&](std::string_view m) { forwarding.ProcessAmi(m); });
    });
    std::printf("%s ami_frame_process_forward (framing + parse + dispatch + JSON): %.0f msgs/s\n", mix.name,
                forward);
    if (sink == 0) std::printf("%s: nothing parsed\n", mix.name);
}

}  // namespace

int main() {
    std::vector<std::string> captures = LoadCaptures();
    if (captures.empty()) {
        std::fprintf(stderr, "no captures found\n");
        return 1;
    }
    Run(Repeat("asterisk20_mix", bench::MakeCallStream(10, 10000).messages, 100000));
    Run(Repeat("captures", captures, 100000));
    return 0;
}
