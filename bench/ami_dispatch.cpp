// AMI messages per second on one core: parse only, parse + dispatch, and the whole reader path
// (framing + parse + dispatch) over a stream built from the real captures.
#include <chrono>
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

using namespace quodex;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> LoadMessages() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(QUODEX_SHARED_DIR "/ami-traces")) {
        if (e.path().extension() != ".ami") continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string data = ss.str();
        ami::AmiFramer framer;
        std::size_t pos = 0;
        while (pos < data.size()) {
            std::size_t nl = data.find('\n', pos);
            std::size_t end = nl == std::string::npos ? data.size() : nl + 1;
            if (framer.AddLine(std::string_view(data).substr(pos, end - pos)) && framer.message() != "\r\n")
                out.push_back(framer.message());
            pos = end;
        }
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

template <class F>
double BestRate(std::size_t count, F&& run) {
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        run();
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, count / secs);
    }
    return best;
}

}  // namespace

int main() {
    std::vector<std::string> base = LoadMessages();
    if (base.empty()) {
        std::fprintf(stderr, "no captures found\n");
        return 1;
    }
    std::vector<std::string> msgs;
    std::string stream;
    while (msgs.size() < 300000) {
        for (const auto& m : base) {
            msgs.push_back(m);
            stream += m;
        }
    }
    std::printf("stream: %zu messages, %zu bytes, from %zu captured messages\n", msgs.size(), stream.size(),
                base.size());

    std::size_t sink = 0;
    double parse = BestRate(msgs.size(), [&] {
        for (const auto& m : msgs) sink += ami::createAmiStruct(m).value.size();
    });
    std::printf("ami_parse_only: %.0f msgs/s\n", parse);

    std::mutex model_lock;
    ami::AmiDispatcher bare(model_lock, ami::EventTargets{});
    double dispatch = BestRate(msgs.size(), [&] {
        for (const auto& m : msgs) bare.ProcessAmi(m);
    });
    std::printf("ami_process_ami (parse + dispatch): %.0f msgs/s\n", dispatch);

    SerializingSink serializing;
    ami::EventTargets targets;
    targets.updates = &serializing;
    ami::AmiDispatcher forwarding(model_lock, targets);
    double forward = BestRate(msgs.size(), [&] {
        ami::AmiFramer framer;
        std::size_t pos = 0;
        while (pos < stream.size()) {
            std::size_t end = stream.find('\n', pos) + 1;
            if (framer.AddLine(std::string_view(stream).substr(pos, end - pos))) forwarding.ProcessAmi(framer.message());
            pos = end;
        }
    });
    std::printf("ami_frame_process_forward (framing + parse + dispatch + JSON): %.0f msgs/s (%.1f MB/s)\n", forward,
                forward * stream.size() / msgs.size() / 1e6);
    return sink == 0 ? 1 : 0;
}
