// The full call model under load: AMI messages per second through ProcessAmi with 10, 100 and
// 1000 live calls, the time to build one summary message, and memory per live call.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "activecalls/ami/command_queue.hpp"
#include "activecalls/ami/dispatcher.hpp"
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
            std::atomic<bool> never{false};
            while (queue.Pop(never)) ++actions;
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

}  // namespace

int main() {
    log::SetSink([](std::string_view) {});
    char tmpl[] = "/tmp/quodex-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string users_path = dir + "/users.cfg";
    {
        std::ofstream f(users_path);
        for (int e = 1000; e < 9000; ++e) f << "[" << e << "]\nExtension = " << e << "\n";
    }

    for (std::size_t live : {10, 100, 1000}) {
        std::size_t total = std::max<std::size_t>(20000, live * 10);
        bench::CallStream stream = bench::MakeCallStream(live, total);
        World w(users_path);
        auto t0 = Clock::now();
        for (const auto& m : stream.messages) w.dispatcher->ProcessAmi(m);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("model_ingest live_calls=%zu: %.0f msgs/s (%zu messages, %zu calls, %zu calls still live)\n",
                    live, stream.messages.size() / secs, stream.messages.size(), total, w.model.calls.size());

        // One summary message for the calls now live.
        std::size_t bytes = 0;
        auto s0 = Clock::now();
        int rounds = 200;
        for (int i = 0; i < rounds; ++i) {
            std::lock_guard lock(w.model.lock);
            bytes = w.model.calls.String().size();
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - s0).count() / rounds;
        std::printf("summary_build live_calls=%zu: %.1f us per message (%zu bytes)\n", w.model.calls.size(), us, bytes);
    }

    // Memory: heap growth while `n` calls are live, per call.
    for (std::size_t live : {100, 1000}) {
        World w(users_path);
        bench::CallStream stream = bench::MakeCallStream(live, live);
        std::size_t before = HeapInUse();
        for (const auto& m : stream.messages) w.dispatcher->ProcessAmi(m);
        std::size_t after = HeapInUse();
        std::printf("memory live_calls=%zu: %.0f bytes per live call (2 channels, 2 segments, 1 call)\n",
                    w.model.calls.size(), double(after - before) / double(w.model.calls.size()));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
