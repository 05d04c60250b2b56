// A long run of the call side: the exchange simulator places short calls without pause, clients
// of a few users dial, drop and hold calls in between, and every so often the exchange drops the
// manager link. The server's parts run in this process, wired as start-up wires them (model,
// call tracking, dispatcher, AMI link over loopback TCP, client intake and registry, update
// publisher with its two tickers and one subscriber, a CDR executor that only counts), so that
// the model can be read at the end:
//   - calls per second through the server;
//   - resident memory (and heap in use) every --sample calls, with the model's sizes then;
//   - after the last call ended on the exchange and the server read everything it was sent: the
//     sizes of the call list, the segment list, the channel list and both request registries,
//     with a few records of each list that is not empty.
// It reports and never fails. Not run by CI.
//
//   cmake --build <build> --target bench_soak
//   <build>/bench/bench_soak [--calls 1000000] [--sample 50000] [--drop-every 20000]
//                            [--action-every 20] [--live 32] [--users 80] [--clients 8]
//                            [--call-ms 5-25] [--answer-ms 2] [--patience-ms 300] [--lag-ms 50]
//                            [--watchdog-ms 500] [--seed 1] [--stall-seconds 60] [--max-seconds S]
//
// --max-seconds ends the run early on a slow machine: no call starts after that time, and the
// end (every call over, sizes read) follows as after the last call.
//
// The exchange starts a call only while the server is less than --lag-ms behind the exchange's
// event stream (a marker event is sent along with the calls' events and timed until the server
// reads it) and while the link is up, so the rate is what the server sustains and no call runs
// unseen. Calls that were live when the link dropped end while it is down; the server never
// hears of their end.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activecalls/ami/ami_link.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/ami/dispatcher.hpp"
#include "activecalls/call_tracking.hpp"
#include "activecalls/cdr/cdr_executor.hpp"
#include "activecalls/clients/action_intake.hpp"
#include "activecalls/clients/kivo_clients.hpp"
#include "activecalls/model/call_model.hpp"
#include "activecalls/model/model_reader.hpp"
#include "activecalls/updates/periodic_updates.hpp"
#include "activecalls/updates/update_publisher.hpp"
#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "simulator.hpp"
#include "util/log.hpp"

namespace {

using namespace quodex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
    std::size_t calls = 1000000;
    std::size_t sample = 50000;
    std::size_t drop_every = 20000;  // 0: the link is never dropped
    std::size_t action_every = 20;   // one client request per this many calls; 0: none
    std::size_t live = 32;           // calls at the same time
    std::size_t users = 80;
    std::size_t clients = 8;  // users with a connected client
    long long call_min_ms = 5, call_max_ms = 25;
    long long answer_ms = 2;
    long long patience_ms = 300;  // a party hangs up a call the load does not end itself
    long long lag_ms = 50;
    long long watchdog_ms = 500;
    unsigned seed = 1;
    double stall_seconds = 60;
    double max_seconds = 0;  // no new call after this long; 0: no limit
};

bool ParseRange(const std::string& v, long long& lo, long long& hi) {
    auto dash = v.find('-');
    if (dash == std::string::npos) return false;
    lo = std::stoll(v.substr(0, dash));
    hi = std::stoll(v.substr(dash + 1));
    return lo >= 0 && hi >= lo;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (i + 1 >= argc) return false;
            std::string v = argv[++i];
            if (arg == "--calls") o.calls = std::stoull(v);
            else if (arg == "--sample") o.sample = std::stoull(v);
            else if (arg == "--drop-every") o.drop_every = std::stoull(v);
            else if (arg == "--action-every") o.action_every = std::stoull(v);
            else if (arg == "--live") o.live = std::stoull(v);
            else if (arg == "--users") o.users = std::stoull(v);
            else if (arg == "--clients") o.clients = std::stoull(v);
            else if (arg == "--call-ms") {
                if (!ParseRange(v, o.call_min_ms, o.call_max_ms)) return false;
            } else if (arg == "--answer-ms") o.answer_ms = std::stoll(v);
            else if (arg == "--patience-ms") o.patience_ms = std::stoll(v);
            else if (arg == "--lag-ms") o.lag_ms = std::stoll(v);
            else if (arg == "--watchdog-ms") o.watchdog_ms = std::stoll(v);
            else if (arg == "--seed") o.seed = static_cast<unsigned>(std::stoul(v));
            else if (arg == "--stall-seconds") o.stall_seconds = std::stod(v);
            else if (arg == "--max-seconds") o.max_seconds = std::stod(v);
            else return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return o.calls > 0 && o.sample > 0 && o.users >= 2 && o.clients <= o.users && o.live > 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double RssMb() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double HeapMb() { return double(mallinfo2().uordblks) / 1048576.0; }

std::string Extension(std::size_t i) { return std::to_string(2000 + i); }

// Log lines by kind: numbers, channel suffixes and request ids are blanked so that lines that
// differ only in them count together; a sample of each kind is kept.
class LogTally {
  public:
    void Add(std::string_view line) {
        // Drop the date and time the logger puts first.
        if (auto pos = line.find("Kivo: "); pos != std::string_view::npos) line.remove_prefix(pos + 6);
        if (line.size() > 20 && line[4] == '/' && line[7] == '/') line.remove_prefix(20);
        std::string key;
        bool in_number = false;
        for (char c : line.substr(0, 90)) {
            bool digit = c >= '0' && c <= '9';
            if (digit) {
                if (!in_number) key += '#';
            } else {
                key += c;
            }
            in_number = digit;
        }
        std::lock_guard lock(mu_);
        auto& e = kinds_[key];
        if (e.count++ == 0) e.sample = std::string(line.substr(0, 300));
    }
    std::size_t Count(std::string_view needle) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& [k, e] : kinds_)
            if (k.find(needle) != std::string::npos) n += e.count;
        return n;
    }
    void Print() const {
        std::lock_guard lock(mu_);
        std::vector<std::pair<std::size_t, std::string>> order;
        for (const auto& [k, e] : kinds_) order.emplace_back(e.count, e.sample);
        std::sort(order.rbegin(), order.rend());
        for (const auto& [n, sample] : order) std::printf("soak log %zu x %s\n", n, sample.c_str());
    }

  private:
    struct Entry {
        std::size_t count = 0;
        std::string sample;
    };
    mutable std::mutex mu_;
    std::map<std::string, Entry> kinds_;
};

// Finished calls as the CDR side gets them, counted and forgotten: the database is not the
// subject here.
class CountingCdr final : public cdr::CdrExecutor {
  public:
    void ExecSqlStmts(model::KivoCall call) override {
        calls += 1;
        statements += call.sqlStmts.size();
    }
    void PrintDelayCDRData(model::KivoSegment, model::KivoCall) override { delayed += 1; }
    std::atomic<std::size_t> calls{0}, statements{0}, delayed{0};
};

// A client's WebSocket as the registry sees it: frames are counted, not kept.
class CountingConnection final : public clients::ClientConnection {
  public:
    explicit CountingConnection(std::atomic<std::size_t>& frames) : frames_(frames) {}
    void Write(updates::Message) override { frames_ += 1; }

  private:
    std::atomic<std::size_t>& frames_;
};

// The server's call side, wired as start-up wires it.
class Server {
  public:
    Server(const fs::path& dir, const Options& opt, uint16_t ami_port)
        : settings_((dir / "quodex.cfg").string()),
          reader_(model),
          publisher(model.lock, reader_, [this] { return settings_.ami()->ForwardAmi; }),
          clients({model, settings_, queue, &publisher, [this] { return publisher.getSummaryMessage(); }, nullptr}),
          intake_({model, settings_, queue, &publisher, clients}),
          tracking_(events::HandlerContext{model, users_, settings_, queue, &publisher, cdr, {}}),
          dispatcher_(model.lock, tracking_.Targets(&clients, [this] { reloads += 1; })),
          link(
              queue, [this](std::string_view m) { OnMessage(m); },
              [this] {
                  auto s = settings_.ami();
                  return ami::AmiLinkSettings{s->ManagerHost, s->ManagerPort, s->ManagerUsername,
                                              s->ManagerPassword, s->DebugLevel};
              },
              ami::AmiLinkTiming{std::chrono::milliseconds(opt.watchdog_ms)}) {
        std::ofstream users(dir / "users.cfg");
        for (std::size_t i = 0; i < opt.users; ++i) {
            std::string e = Extension(i);
            users << "[" << e << "]\nExtension = " << e << "\nContext = from-internal\nName = User " << e
                  << "\nPassword = pw" << e << "\nMobile = 0170000" << e << "\n";
        }
        users.close();
        for (const char* d : {"images", "css", "js", "php", "templates"}) fs::create_directories(dir / "web" / d);
        std::ofstream cfg(dir / "quodex.cfg");
        cfg << "[Quodex]\nBaseDir = " << (dir / "web").string() << "\nUsersConfFile = " << (dir / "users.cfg").string()
            << "\n[AMI]\nManagerHost = 127.0.0.1\nManagerPort = " << ami_port
            << "\nManagerUsername = kivo\nManagerPassword = s3cret\n[MysqlCdr]\nTable = cdr\n[WebSocket]\n";
        cfg.close();
    }
    ~Server() { Stop(); }

    // False with the reason when the configuration cannot be read.
    std::string Start() {
        if (Error err = ami::PrepareAmiPatterns()) return err.text();
        if (Error err = settings_.ReadQuodexConfig()) return err.text();
        if (Error err = users_.Read(settings_.quodex()->UsersConfFile)) return err.text();
        auto active = settings_.ReadActiveCallsConfig();
        if (active.cdr_handle_err) return active.cdr_handle_err.text();
        if (active.err) return active.err.text();
        settings_.ReadWebsocketConfig();
        queues_ = publisher.Subscribe(*settings_.websocket());
        drain_ = std::thread([this] { Drain(); });
        link.Start();
        summary_ticker_ = updates::StartSummaryMessages(publisher);
        detailed_ticker_ = updates::StartDetailedMessages(publisher);
        return {};
    }

    void Stop() {
        if (stopped_) return;
        stopped_ = true;
        link.Stop();
        summary_ticker_.reset();
        detailed_ticker_.reset();
        stop_drain_ = true;
        if (drain_.joinable()) drain_.join();
        queue.Close();
    }

    // A client request of user `extension` on connection `owner`, as the WebSocket endpoint
    // hands it over; the connection is opened (its "Connect" sent) the first time.
    void Client(const std::string& owner, const std::string& extension, const std::string& json) {
        auto& conn = connections_[owner];
        configs::UserData user = users_.FindUser(extension, "");
        if (!conn) {
            conn = std::make_shared<CountingConnection>(client_frames);
            (void)intake_.NewAction(owner, R"({"Action":"Connect"})", user, conn);
        }
        (void)intake_.NewAction(owner, json, user, conn);
    }
    void Disconnect(const std::string& owner, const std::string& extension) {
        auto it = connections_.find(owner);
        if (it == connections_.end()) return;
        (void)intake_.NewAction(owner, R"({"Action":"Disconnect"})", users_.FindUser(extension, ""), it->second);
        connections_.erase(it);
    }

    // The marker events: the newest one read, and when.
    std::atomic<unsigned long long> mark_seen{0};
    std::atomic<std::size_t> messages{0};
    std::atomic<std::size_t> reloads{0};
    std::atomic<std::size_t> client_frames{0};
    std::atomic<std::size_t> published{0};

    model::CallModel model;
    ami::AmiCommandQueue queue;
    CountingCdr cdr;

  private:
    void OnMessage(std::string_view m) {
        messages += 1;
        constexpr std::string_view kMark = "Event: SoakMark\r\nSeq: ";
        if (m.substr(0, kMark.size()) == kMark) {
            mark_seen = std::strtoull(std::string(m.substr(kMark.size(), 20)).c_str(), nullptr, 10);
            return;
        }
        dispatcher_.ProcessAmi(m);
    }

    // The WebSocket endpoint's side of the subscription: every queue emptied, messages counted.
    void Drain() {
        auto all = {queues_.ami, queues_.feedback, queues_.error, queues_.client_action, queues_.detailed,
                    queues_.summary};
        while (!stop_drain_) {
            bool any = false;
            for (const auto& q : all)
                while (q->TryPop()) {
                    published += 1;
                    any = true;
                }
            if (!any) std::this_thread::sleep_for(1ms);
        }
        for (const auto& q : all) q->Close();
    }

    configs::Settings settings_;
    configs::UsersConfig users_;
    model::CallModelReader reader_;

  public:
    updates::UpdatePublisher publisher;
    clients::KivoClients clients;

  private:
    clients::ActionIntake intake_;
    activecalls::CallTracking tracking_;
    ami::AmiDispatcher dispatcher_;

  public:
    ami::AmiLink link;

  private:
    updates::EndpointQueues queues_;
    std::thread drain_;
    std::atomic<bool> stop_drain_{false};
    bool stopped_ = false;
    std::unique_ptr<updates::Ticker> summary_ticker_, detailed_ticker_;
    std::map<std::string, clients::ConnectionPtr> connections_;
};

struct Sizes {
    std::size_t calls = 0, segments = 0, channels = 0, quick_dials = 0, call_switches = 0, clients = 0;
};

Sizes ReadSizes(Server& s) {
    Sizes z;
    {
        std::lock_guard lock(s.model.lock);
        z.calls = s.model.calls.size();
        z.segments = s.model.segments.size();
        z.channels = s.model.CurrentChannels.size();
        z.quick_dials = s.model.quick_dials.Entries().size();
        z.call_switches = s.model.call_switches.Entries().size();
    }
    z.clients = s.clients.size();
    return z;
}

std::string SizesText(const Sizes& z) {
    return "calls=" + std::to_string(z.calls) + " segments=" + std::to_string(z.segments) +
           " channels=" + std::to_string(z.channels) + " quick_dials=" + std::to_string(z.quick_dials) +
           " call_switches=" + std::to_string(z.call_switches);
}

std::string PartyText(const model::SegmentPtr& p) {
    if (!p) return "-";
    return p->Extension + "/" + p->Type + "/" + p->State + "/" + std::string(model::ChannelName(p->Channel)) +
           (p->ReqID.empty() ? "" : " req " + p->ReqID);
}

// A few records of every list that is not empty; read under the model lock.
void PrintLeftovers(Server& s, std::size_t n) {
    std::lock_guard lock(s.model.lock);
    const auto& m = s.model;
    for (std::size_t i = 0; i < std::min(n, m.calls.size()); ++i) {
        const auto& c = m.calls[i];
        std::printf("soak left call %s: %s > %s%s%s\n", c.ID.c_str(), PartyText(c.CallingParty).c_str(),
                    PartyText(c.CalledParty).c_str(), c.switch1 ? " switch1" : "", c.switch2 ? " switch2" : "");
    }
    for (std::size_t i = 0; i < std::min(n, m.segments.size()); ++i)
        std::printf("soak left segment %s\n", m.segments[i]->MarshalJSON().c_str());
    for (std::size_t i = 0; i < std::min(n, m.CurrentChannels.size()); ++i)
        std::printf("soak left channel %s\n", m.CurrentChannels[i]->String().substr(0, 400).c_str());
    auto quick = m.quick_dials.Entries();
    for (std::size_t i = 0; i < std::min(n, quick.size()); ++i)
        std::printf("soak left quick_dial req=%s ext=%s via=%s dial=%s\n", quick[i].ReqID.c_str(),
                    quick[i].Extension.c_str(), quick[i].Via.c_str(), quick[i].DialString.c_str());
    auto sw = m.call_switches.Entries();
    for (std::size_t i = 0; i < std::min(n, sw.size()); ++i)
        std::printf("soak left call_switch req=%s ext=%s via=%s\n", sw[i].ReqID.c_str(), sw[i].Extension.c_str(),
                    sw[i].Via.c_str());
}

// Keeps the exchange's event stream and the server's reading of it close: a marker event goes out
// whenever the previous one was read (or was lost with a dropped link), and the load may start a
// call only while the link is up and the newest marker is younger than the allowed lag.
class Pacer {
  public:
    Pacer(amisim::Simulator& sim, Server& server, std::chrono::milliseconds max_lag)
        : sim_(sim), server_(server), max_lag_(max_lag) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~Pacer() {
        stop_ = true;
        thread_.join();
    }
    bool open() const { return open_; }
    double max_lag_ms() const { return max_lag_seen_ms_; }
    double mean_round_trip_ms() const {
        std::lock_guard lock(mu_);
        return round_trips_ == 0 ? 0 : round_trip_sum_ms_ / double(round_trips_);
    }
    // Sends a marker and waits until the server read it: everything sent before was read then.
    bool Flush(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            unsigned long long seq = ++next_seq_;
            if (sim_.Send(Mark(seq)) > 0) {
                auto inner = std::min(deadline, Clock::now() + 2s);
                while (Clock::now() < inner) {
                    if (server_.mark_seen.load() >= seq) return true;
                    std::this_thread::sleep_for(2ms);
                }
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return false;
    }

  private:
    static std::string Mark(unsigned long long seq) {
        return amisim::ToWire("Event: SoakMark\nSeq: " + std::to_string(seq) + "\n");
    }

    void Loop() {
        struct Outstanding {
            unsigned long long seq = 0;
            Clock::time_point sent_at;
            std::size_t login = 0;  // the exchange's login count when it was sent
        };
        std::optional<Outstanding> out;
        while (!stop_) {
            auto now = Clock::now();
            if (out && server_.mark_seen.load() >= out->seq) {
                double rtt = std::chrono::duration<double, std::milli>(now - out->sent_at).count();
                std::lock_guard lock(mu_);
                round_trip_sum_ms_ += rtt;
                round_trips_ += 1;
                out.reset();
            }
            if (out && sim_.LoginCount() != out->login) out.reset();  // gone with a dropped link
            if (!out) {
                Outstanding next{++next_seq_, now, sim_.LoginCount()};
                if (sim_.Send(Mark(next.seq)) == 0) {  // the link is down
                    open_ = false;
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                out = next;
            }
            double lag = std::chrono::duration<double, std::milli>(Clock::now() - out->sent_at).count();
            if (lag > max_lag_seen_ms_.load()) max_lag_seen_ms_ = lag;
            open_ = lag < double(max_lag_.count());
            std::this_thread::sleep_for(1ms);
        }
    }

    amisim::Simulator& sim_;
    Server& server_;
    const std::chrono::milliseconds max_lag_;
    std::atomic<bool> open_{false};
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> next_seq_{0};
    std::atomic<double> max_lag_seen_ms_{0};
    mutable std::mutex mu_;
    double round_trip_sum_ms_ = 0;
    std::size_t round_trips_ = 0;
    std::thread thread_;
};

// The parties of calls the load does not end itself (quick dials, a callee left on hold by its
// caller) give up after a while, as people do: any channel older than the patience is hung up.
class Patience {
  public:
    Patience(amisim::Simulator& sim, std::chrono::milliseconds patience) : sim_(sim), patience_(patience) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~Patience() {
        stop_ = true;
        thread_.join();
    }
    std::size_t hung_up() const { return hung_up_; }

  private:
    void Loop() {
        std::map<std::string, Clock::time_point> first_seen;
        while (!stop_) {
            auto now = Clock::now();
            std::map<std::string, Clock::time_point> next;
            for (const auto& c : sim_.LiveChannels()) {
                auto it = first_seen.find(c.snapshot.name);
                auto born = it == first_seen.end() ? now : it->second;
                next.emplace(c.snapshot.name, born);
                if (now - born > patience_ && sim_.HangupChannel(c.snapshot.name)) hung_up_ += 1;
            }
            first_seen = std::move(next);
            std::this_thread::sleep_for(20ms);
        }
    }

    amisim::Simulator& sim_;
    const std::chrono::milliseconds patience_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> hung_up_{0};
    std::thread thread_;
};

// The users with a client: each request goes in as that user's WebSocket would send it.
class ClientActions {
  public:
    ClientActions(Server& server, const Options& opt) : server_(server), opt_(opt), random_(opt.seed) {
        for (std::size_t i = 0; i < opt.clients; ++i) extensions_.push_back(Extension(i));
    }

    void Connect() {
        for (const auto& e : extensions_) server_.Client(Owner(e), e, R"({"Action":"Ping"})");
    }
    void Disconnect() {
        for (const auto& e : extensions_) server_.Disconnect(Owner(e), e);
    }

    // One request: a quick dial, or a drop or hold of a live call one of the users is a party of.
    void Act() {
        if (extensions_.empty()) return;
        std::uniform_int_distribution<int> kind(0, 9);
        int k = kind(random_);
        if (k < 4) {
            const std::string& ext = extensions_[random_() % extensions_.size()];
            std::string number = random_() % 2 == 0 ? Extension(random_() % opt_.users) : "0170009" + ext;
            std::string req = "soak" + std::to_string(++next_req_);
            server_.Client(Owner(ext), ext,
                           R"({"Action":"Dial","Dial":")" + number + R"(","Via":"Phone","ReqID":")" + req + R"("})");
            dials += 1;
            return;
        }
        // What the user's call list shows: calls one of the users is a party of.
        std::vector<std::pair<std::string, std::string>> mine;  // call id, extension
        {
            std::lock_guard lock(server_.model.lock);
            for (const auto& c : server_.model.calls)
                for (const auto& p : {c.CallingParty, c.CalledParty})
                    if (p && std::find(extensions_.begin(), extensions_.end(), p->Extension) != extensions_.end())
                        mine.emplace_back(c.ID, p->Extension);
        }
        if (mine.empty()) {
            idle += 1;
            return;
        }
        const auto& [id, ext] = mine[random_() % mine.size()];
        const char* action = k < 7 ? "Drop" : "Hold";
        server_.Client(Owner(ext), ext, std::string(R"({"Action":")") + action + R"(","Call":")" + id + R"("})");
        (k < 7 ? drops : holds) += 1;
    }

    std::size_t dials = 0, drops = 0, holds = 0, idle = 0;

  private:
    static std::string Owner(const std::string& ext) { return "soak-client-" + ext; }

    Server& server_;
    const Options& opt_;
    std::mt19937 random_;
    std::vector<std::string> extensions_;
    std::size_t next_req_ = 0;
};

void Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--calls N] [--sample N] [--drop-every N] [--action-every N] [--live N]\n"
                 "          [--users N] [--clients N] [--call-ms MIN-MAX] [--answer-ms N] [--patience-ms N]\n"
                 "          [--lag-ms N] [--watchdog-ms N] [--seed N] [--stall-seconds S] [--max-seconds S]\n",
                 argv0);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!ParseOptions(argc, argv, opt)) {
        Usage(argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    LogTally tally;
    log::SetSink([&tally](std::string_view line) { tally.Add(line); });

    char tmpl[] = "/tmp/quodex-soak-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::printf("soak: no temporary folder\n");
        return 1;
    }
    fs::path dir = tmpl;

    amisim::Options so;
    so.username = "kivo";
    so.secret = "s3cret";
    so.pbx.answer_after = std::chrono::milliseconds(opt.answer_ms);
    for (std::size_t i = 0; i < opt.users; ++i) {
        amisim::PbxUser u;
        u.extension = Extension(i);
        u.name = "User " + u.extension;
        u.phone = "SIP/" + u.extension;
        u.mobile = "0170000" + u.extension;
        so.pbx.users.push_back(u);
    }
    auto sim = std::make_unique<amisim::Simulator>(so);
    uint16_t port = sim->Start();
    if (port == 0) {
        std::printf("soak: the simulator cannot listen\n");
        return 1;
    }

    auto server = std::make_unique<Server>(dir, opt, port);
    if (auto why = server->Start(); !why.empty()) {
        std::printf("soak: the server does not start: %s\n", why.c_str());
        return 1;
    }
    // The first attempt comes one watchdog interval after the start; the two empty softphone
    // files follow the login.
    if (!sim->WaitForLogins(1, 20s) ||
        !sim->WaitFor(
            [](const auto& actions) {
                return std::count_if(actions.begin(), actions.end(),
                                     [](const auto& a) { return a.Get("Action") == "CreateConfig"; }) >= 2;
            },
            20s)) {
        std::printf("soak: the server did not log in to the exchange\n");
        return 1;
    }
    sim->ClearActions();

    std::printf("soak start calls=%zu live=%zu users=%zu clients=%zu call_ms=%lld-%lld answer_ms=%lld "
                "drop_every=%zu action_every=%zu lag_ms=%lld watchdog_ms=%lld rss_mb=%.1f heap_mb=%.1f\n",
                opt.calls, opt.live, opt.users, opt.clients, opt.call_min_ms, opt.call_max_ms, opt.answer_ms,
                opt.drop_every, opt.action_every, opt.lag_ms, opt.watchdog_ms, RssMb(), HeapMb());

    ClientActions clients(*server, opt);
    clients.Connect();

    auto pacer = std::make_unique<Pacer>(*sim, *server, std::chrono::milliseconds(opt.lag_ms));
    auto patience = std::make_unique<Patience>(*sim, std::chrono::milliseconds(opt.patience_ms));
    amisim::LoadOptions lo;
    lo.max_calls = opt.live;
    // Up to four calls a millisecond: the pacer sets the real rate.
    lo.calls_per_round = 4;
    lo.calls_per_minute = 240000;
    lo.min_duration = std::chrono::milliseconds(opt.call_min_ms);
    lo.max_duration = std::chrono::milliseconds(opt.call_max_ms);
    lo.seed = opt.seed;
    lo.total_calls = opt.calls;
    std::atomic<bool> time_up{false};
    lo.may_start = [p = pacer.get(), &time_up] { return p->open() && !time_up; };
    auto load = std::make_unique<amisim::LoadGenerator>(sim->Exchange(), lo, nullptr);

    const auto t0 = Clock::now();
    auto window_start = t0;
    std::size_t window_calls = 0, next_sample = opt.sample, next_drop = opt.drop_every, drops = 0;
    std::size_t actions_done = 0;
    // Progress is what the server reads from the exchange and what this loop gets done; without
    // either for --stall-seconds the call side is stuck, and an orderly end would wait for ever.
    std::atomic<std::size_t> heartbeat{0};
    std::atomic<bool> finished{false};
    std::thread stall_watch([&] {
        std::size_t last_messages = 0, last_beat = 0;
        auto read_at = Clock::now(), beat_at = read_at;
        while (!finished) {
            std::this_thread::sleep_for(200ms);
            auto now = Clock::now();
            std::size_t messages = server->messages.load(), beat = heartbeat.load();
            if (messages != last_messages) read_at = now;
            if (beat != last_beat || beat == SIZE_MAX) beat_at = now;  // SIZE_MAX: the loop has ended
            last_messages = messages;
            last_beat = beat;
            bool no_reading = Seconds(now - read_at) > opt.stall_seconds;
            bool no_driving = Seconds(now - beat_at) > opt.stall_seconds;
            if (!no_reading && !no_driving) continue;
            bool lock_free = server->model.lock.try_lock();
            if (lock_free) server->model.lock.unlock();
            std::printf("soak STALL for %.0f s:%s%s; link %s, exchange sessions %zu, logins %zu, command queue "
                        "%zu, model lock %s\n",
                        opt.stall_seconds, no_reading ? " the server reads nothing from the exchange" : "",
                        no_driving ? " the driver (client requests, drops) is stuck" : "",
                        server->link.connected() ? "up" : "down", sim->ConnectionCount(), sim->LoginCount(),
                        server->queue.size(), lock_free ? "free" : "held");
            tally.Print();
            std::fflush(stdout);
            std::_Exit(3);
        }
    });
    while ((load->CallsStarted() < opt.calls && !time_up) || load->CallsEnded() < load->CallsStarted()) {
        std::this_thread::sleep_for(10ms);
        heartbeat += 1;
        auto now = Clock::now();
        if (opt.max_seconds > 0 && Seconds(now - t0) > opt.max_seconds) time_up = true;
        std::size_t started = load->CallsStarted();
        sim->ClearActions();  // the simulator keeps every action it receives; the server's memory is measured

        if (opt.action_every > 0 && !time_up) {
            std::size_t due = std::min(started, opt.calls) / opt.action_every;
            for (; actions_done < due; ++actions_done) clients.Act();
        }
        if (opt.drop_every > 0 && started >= next_drop && started < opt.calls && !time_up) {
            sim->DropConnections();
            drops += 1;
            next_drop += opt.drop_every;
        }
        if (started >= next_sample) {
            Sizes z = ReadSizes(*server);
            double secs = Seconds(now - window_start);
            std::printf("soak sample calls=%zu elapsed_s=%.0f rate=%.0f calls/s rss_mb=%.1f heap_mb=%.1f live: %s "
                        "server_lag_max_ms=%.0f\n",
                        started, Seconds(now - t0), double(started - window_calls) / secs, RssMb(), HeapMb(),
                        SizesText(z).c_str(), pacer->max_lag_ms());
            window_start = now;
            window_calls = started;
            next_sample += opt.sample;
        }
    }
    const auto t_end = Clock::now();
    heartbeat = SIZE_MAX;
    std::size_t started = load->CallsStarted();

    // The end: every party gives up, the server reads everything the exchange sent and the
    // answers to what it asked, then its clients leave.
    load.reset();
    bool exchange_empty = sim->Exchange().WaitFor([](const auto& c) { return c.empty(); }, 30s);
    patience.reset();
    bool flushed = pacer->Flush(30s);
    for (int i = 0; i < 100 && server->queue.size() > 0; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);  // answers to the last actions
    flushed = flushed && pacer->Flush(10s);
    clients.Disconnect();
    Sizes z = ReadSizes(*server);
    finished = true;
    stall_watch.join();

    double secs = Seconds(t_end - t0);
    std::printf("soak rate calls=%zu seconds=%.0f rate=%.0f calls/s%s\n", started, secs, double(started) / secs,
                time_up ? " (stopped by --max-seconds)" : "");
    // The CDR side gets only calls with more than the exchange's own rows to write.
    std::printf("soak server messages=%zu cdr_calls=%zu cdr_statements=%zu cdr_delayed=%zu published=%zu "
                "client_frames=%zu mean_marker_round_trip_ms=%.2f max_server_lag_ms=%.0f\n",
                server->messages.load(), server->cdr.calls.load(), server->cdr.statements.load(),
                server->cdr.delayed.load(), server->published.load(), server->client_frames.load(),
                pacer->mean_round_trip_ms(), pacer->max_lag_ms());
    std::printf("soak exchange drops=%zu logins=%zu exchange_empty=%s server_caught_up=%s\n", drops,
                sim->LoginCount(), exchange_empty ? "yes" : "no", flushed ? "yes" : "no");
    std::printf("soak client_actions dial=%zu drop=%zu hold=%zu none_to_act_on=%zu errors_reported=%zu\n",
                clients.dials, clients.drops, clients.holds, clients.idle, tally.Count("(ProcessAction)"));
    std::printf("soak rss_end rss_mb=%.1f heap_mb=%.1f\n", RssMb(), HeapMb());
    std::printf("soak final %s clients=%zu\n", SizesText(z).c_str(), z.clients);
    std::printf("soak final_calls %zu\n", z.calls);
    std::printf("soak final_segments %zu\n", z.segments);
    std::printf("soak final_channels %zu\n", z.channels);
    std::printf("soak final_quick_dials %zu\n", z.quick_dials);
    std::printf("soak final_call_switches %zu\n", z.call_switches);
    PrintLeftovers(*server, 5);
    tally.Print();

    pacer.reset();
    server->Stop();
    server.reset();
    sim.reset();
    log::SetSink(nullptr);
    fs::remove_all(dir);
    return 0;
}
