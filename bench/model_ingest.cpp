// The full call model under load: AMI messages per second and microseconds per message with 10,
// 100, 1,000 and 10,000 live calls (the exchange keeps that many up while calls start and end),
// once from the wire text (parse included) and once from pre-parsed messages (the model alone);
// the time to build one summary message; heap per live call.
//
//   bench_model_ingest [--churn N] [live ...]
//
// N calls end and start in each timed phase (default 2000, i.e. 20,000 messages).
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "activecalls/ami/ami_struct.hpp"

#include "activecalls/ami/command_queue.hpp"
#include "activecalls/ami/dispatcher.hpp"
#include "activecalls/ami/line_reader.hpp"
#include "activecalls/call_tracking.hpp"
#include "activecalls/cdr/cdr_executor.hpp"
#include "activecalls/model/call_model.hpp"
#include "call_stream.hpp"
#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "util/log.hpp"

using namespace quodex;
using Clock = std::chrono::steady_clock;

namespace {

struct NoCdr : cdr::CdrExecutor {
    std::size_t calls = 0;
    void ExecSqlStmts(model::KivoCall) override { ++calls; }
    void PrintDelayCDRData(model::KivoSegment, model::KivoCall) override {}
};

struct World {
    World(const std::string& users_path) : settings("/nonexistent") {
        users.Read(users_path);
        drain = std::thread([this] {
            // As the link's writer takes them.
            std::atomic<bool> never{false};
            std::string texts;
            while (std::size_t n = queue.PopAll(texts, never)) actions += n;
        });
        tracking = std::make_unique<activecalls::CallTracking>(
            events::HandlerContext{model, users, settings, queue, nullptr, cdr, {}});
        dispatcher = std::make_unique<ami::AmiDispatcher>(model.lock, tracking->Targets());
    }
    ~World() {
        queue.Close();
        drain.join();
    }
    model::CallModel model;
    configs::UsersConfig users;
    configs::Settings settings;
    ami::AmiCommandQueue queue;
    NoCdr cdr;
    std::size_t actions = 0;
    std::thread drain;
    std::unique_ptr<activecalls::CallTracking> tracking;
    std::unique_ptr<ami::AmiDispatcher> dispatcher;
};

std::size_t HeapInUse() { return mallinfo2().uordblks; }

constexpr std::size_t kMessagesPerCall = 10;  // 8 to set a call up, 2 to end it
constexpr std::size_t kReadBytes = ami::LineReader::kReadSize;  // what the link's reader takes at once

// On a shared machine wall time counts the other processes too; the CPU time of the thread that
// runs the dispatcher (everything but the action queue's drain) is the figure to compare.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Rate {
    double per_second;  // messages per CPU second
    double micros;      // CPU microseconds per message
    double wall_micros;
};

template <class F>
Rate Time(std::size_t count, F&& run) {
    auto t0 = Clock::now();
    double c0 = ThreadCpuSeconds();
    run();
    double cpu = ThreadCpuSeconds() - c0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return {count / cpu, cpu * 1e6 / count, wall * 1e6 / count};
}

}  // namespace

int main(int argc, char** argv) {
    log::SetSink([](std::string_view) {});
    std::size_t churn = 2000;
    std::vector<std::size_t> lives;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--churn" && i + 1 < argc) {
            churn = std::stoul(argv[++i]);
        } else {
            lives.push_back(std::stoul(a));
        }
    }
    if (lives.empty()) lives = {10, 100, 1000, 10000};

    char tmpl[] = "/tmp/quodex-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string users_path = dir + "/users.cfg";
    {
        std::ofstream f(users_path);
        for (int e = 1000; e < 9000; ++e) f << "[" << e << "]\nExtension = " << e << "\n";
    }

    for (std::size_t live : lives) {
        // Set-up brings `live` calls up; then `churn` calls end and start from the wire text, then
        // `churn` more from pre-parsed messages.
        bench::CallStream stream = bench::MakeCallStream(live, live + 2 * churn);
        const std::size_t setup = live * 8;
        const std::size_t phase = churn * kMessagesPerCall;
        World w(users_path);

        std::size_t heap0 = HeapInUse();
        for (std::size_t i = 0; i < setup; ++i) w.dispatcher->ProcessAmi(stream.messages[i]);
        std::size_t heap1 = HeapInUse();
        std::printf("memory live_calls=%zu: %.0f bytes per live call (2 channels, 2 segments, 1 call)\n",
                    w.model.calls.size(), double(heap1 - heap0) / double(std::max<std::size_t>(1, w.model.calls.size())));

        // As the link's reader does: the actions that one read's messages cause (the reader takes
        // up to 16 KiB at a time) reach the writer with one wake-up.
        w.queue.HoldWakes();
        Rate wire = Time(phase, [&] {
            std::size_t read = 0;
            for (std::size_t i = setup; i < setup + phase; ++i) {
                w.dispatcher->ProcessAmi(stream.messages[i]);
                read += stream.messages[i].size();
                if (read >= kReadBytes) {
                    w.queue.FlushWakes();
                    read = 0;
                }
            }
            w.queue.FlushWakes();
        });
        std::printf("model_ingest live_calls=%zu parse+model: %.0f msgs/s, %.2f us/msg CPU (%.2f wall; %zu messages, %zu live after)\n",
                    live, wire.per_second, wire.micros, wire.wall_micros, phase, w.model.calls.size());

        std::vector<ami::AmiStruct> parsed;
        parsed.reserve(phase);
        for (std::size_t i = setup + phase; i < setup + 2 * phase; ++i)
            parsed.push_back(ami::createAmiStruct(stream.messages[i]).value);
        // Handlers may add headers to the message they get, so each gets its own copy; the copy
        // is counted in the model-only figure.
        Rate model_only = Time(phase, [&] {
            std::size_t read = 0;
            for (std::size_t i = 0; i < parsed.size(); ++i) {
                ami::AmiStruct copy = parsed[i];
                w.dispatcher->processAmi(copy);
                read += stream.messages[setup + phase + i].size();
                if (read >= kReadBytes) {
                    w.queue.FlushWakes();
                    read = 0;
                }
            }
            w.queue.FlushWakes();
        });
        w.queue.ReleaseWakes();
        std::printf("model_ingest live_calls=%zu model only: %.0f msgs/s, %.2f us/msg CPU (%.2f wall; %zu messages, %zu live after)\n",
                    live, model_only.per_second, model_only.micros, model_only.wall_micros, phase, w.model.calls.size());

        // One summary message for the calls now live.
        std::size_t bytes = 0;
        int rounds = live >= 10000 ? 20 : 200;
        auto s0 = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            std::lock_guard lock(w.model.lock);
            bytes = w.model.calls.String().size();
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - s0).count() / rounds;
        std::printf("summary_build live_calls=%zu: %.1f us per message (%zu bytes)\n", w.model.calls.size(), us,
                    bytes);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
