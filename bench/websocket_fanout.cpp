// The WebSocket endpoint of the real quodex program under many browsers. For each client count N
// a fresh quodex runs as a child process, logged in to the exchange simulator, with 100 live calls
// whose callers change state (hold and unhold) without pause; each change also puts the caller in a
// conference room with a unique name, which the call list shows, so that a client can tell which
// list first showed which change. N WebSocket clients (one io_context, two threads) stay connected
// to "/socket" and report, over the measuring window:
//   - latency: from a change leaving the simulator to each client receiving the call list that
//     shows it, p50/p99 over all clients and all changes of the window (lists still queued when
//     the window ends are waited for);
//   - server CPU: utime+stime of the quodex process (/proc/<pid>/stat) as % of one core;
//   - bytes to clients: the message bytes all clients received, per second and in all;
//   - memory per connection: (VmRSS with N connected - VmRSS before connecting) / N.
// It reports and never fails. Not run by CI; it takes a minute or two with the defaults.
//
//   ninja -C <build> bench_websocket_fanout quodex
//   <build>/bench/bench_websocket_fanout [--clients 100,1000,5000] [--seconds 10] [--rate 20] [--calls 100]
//
// --rate is the number of call changes per second, spread over the calls in turn; --calls the
// number of live calls.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "call_stream.hpp"
#include "simulator.hpp"
#include "ws_load_client.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = bench::beast::http;
using bench::Clock;

struct Options {
    std::vector<std::size_t> clients = {100, 1000, 5000};
    double seconds = 10;
    double rate = 20;
    std::size_t calls = 100;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (arg == "--clients") {
            o.clients.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                if (!item.empty()) o.clients.push_back(std::stoul(item));
        } else if (arg == "--seconds") {
            o.seconds = std::stod(value);
        } else if (arg == "--rate") {
            o.rate = std::stod(value);
        } else if (arg == "--calls") {
            o.calls = std::stoul(value);
        } else {
            return false;
        }
    }
    return !o.clients.empty() && o.seconds > 0 && o.rate > 0 && o.calls > 0 && o.calls <= 4000;
}

// Both this program and the server (which inherits it) hold one descriptor per connection.
rlim_t RaiseFileLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

std::uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string ReadText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The quodex process; killed when the object goes.
class Server {
  public:
    Server(const fs::path& config, const fs::path& err_file) : err_file_(err_file) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string program = QUODEX_BINARY, flag = "--config", path = config.string();
        char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Server() { Kill(); }

    pid_t pid() const { return pid_; }
    std::string Stderr() const { return ReadText(err_file_); }
    bool Running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void Kill() {
        if (!Running()) return;
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

    // utime + stime in seconds.
    double CpuSeconds() const {
        std::string stat = ReadText("/proc/" + std::to_string(pid_) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        // Field 3 (state) comes first after the name; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }

    long VmRssKb() const {
        std::istringstream status(ReadText("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        return -1;
    }

  private:
    fs::path err_file_;
    pid_t pid_ = -1;
};

struct HttpAnswer {
    int status = 0;
    std::string set_cookie;
};

// One request on a new connection; status 0 when nothing came back within five seconds.
HttpAnswer HttpRequest(std::uint16_t port, http::verb verb, const std::string& target,
                       const std::string& body = "") {
    bench::net::io_context ioc;
    bench::beast::tcp_stream stream(ioc);
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (verb == http::verb::post) {
        req.set(http::field::content_type, "application/x-www-form-urlencoded");
        req.body() = body;
        req.prepare_payload();
    }
    bench::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    bool done = false;
    stream.expires_after(5s);
    stream.async_connect(
        bench::tcp::endpoint(bench::net::ip::address_v4::loopback(), port), [&](bench::beast::error_code ec) {
            if (ec) return;
            http::async_write(stream, req, [&](bench::beast::error_code e, std::size_t) {
                if (e) return;
                http::async_read(stream, buffer, res,
                                 [&](bench::beast::error_code r, std::size_t) { done = !r; });
            });
        });
    ioc.run();
    HttpAnswer out;
    if (!done) return out;
    out.status = static_cast<int>(res.result_int());
    out.set_cookie = std::string(res[http::field::set_cookie]);
    return out;
}

// The first message of a new connection to "/socket"; nothing when it does not come in time.
std::optional<std::string> FirstMessage(std::uint16_t port, const std::string& cookie) {
    bench::net::io_context ioc;
    bench::ws::stream<bench::beast::tcp_stream> ws(ioc);
    bench::beast::flat_buffer buffer;
    std::optional<std::string> out;
    auto& layer = bench::beast::get_lowest_layer(ws);
    layer.expires_after(5s);
    ws.set_option(bench::ws::stream_base::decorator([&](bench::ws::request_type& req) {
        req.set("Origin", "http://bench");
        req.set("Cookie", cookie);
    }));
    layer.async_connect(bench::tcp::endpoint(bench::net::ip::address_v4::loopback(), port),
                        [&](bench::beast::error_code ec) {
                            if (ec) return;
                            ws.async_handshake("127.0.0.1", "/socket", [&](bench::beast::error_code e) {
                                if (e) return;
                                ws.async_read(buffer, [&](bench::beast::error_code r, std::size_t) {
                                    if (!r) out = bench::beast::buffers_to_string(buffer.data());
                                });
                            });
                        });
    ioc.run();
    return out;
}

std::size_t CountOf(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string_view::npos; p = text.find(part, p + part.size())) ++n;
    return n;
}

// The caller's channel and unique id of call slot `i`, as bench::MakeCallStream names them.
std::string CallerChannel(std::size_t i) {
    char name[64];
    std::snprintf(name, sizeof name, "PJSIP/%zu-%08zx", 1000 + i % 4000, 2 * i);
    return name;
}
std::string CallerUniqueid(std::size_t i) {
    return "1797300664." + std::to_string(2 * i);
}

// Change `seq` of call slot `slot`: the caller joins the room named after the change, then goes on
// hold or comes back.
std::string ChangeMessage(std::size_t slot, std::uint32_t seq, bool hold) {
    std::string head = "\r\nPrivilege: call,all\r\nChannel: " + CallerChannel(slot) +
                       "\r\nUniqueid: " + CallerUniqueid(slot) + "\r\n";
    return "Event: MeetmeJoin" + head + "Meetme: " + bench::MarkerRoom(seq) + "\r\nUsernum: 1\r\n\r\n" +
           (hold ? "Event: MusicOnHoldStart" + head + "Class: default\r\n\r\n"
                 : "Event: MusicOnHoldStop" + head + "\r\n");
}

// Sends changes at a steady rate, the calls in turn, until stopped.
class ChangeSender {
  public:
    ChangeSender(amisim::Simulator& sim, bench::ChangeLog& log, double rate)
        : sim_(sim),
          log_(log),
          period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))) {
        thread_ = std::thread([this] { Run(); });
    }
    ~ChangeSender() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint32_t last() const { return last_.load(); }

  private:
    void Run() {
        auto next = Clock::now();
        for (std::uint32_t seq = 1; !stop_ && seq <= log_.capacity(); ++seq) {
            std::this_thread::sleep_until(next);
            next += period_;
            // Far behind (the machine is busy): keep the rate from here instead of catching up.
            if (Clock::now() - next > 10 * period_) next = Clock::now();
            std::size_t slot = log_.Slot(seq);
            bool hold = ((seq - 1) / log_.calls()) % 2 == 0;
            std::string msg = ChangeMessage(slot, seq, hold);
            log_.MarkSent(seq, Clock::now());
            sim_.Send(msg);
            last_ = seq;
        }
    }

    amisim::Simulator& sim_;
    bench::ChangeLog& log_;
    const Clock::duration period_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> last_{0};
    std::thread thread_;
};

double ProcessCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

float Percentile(std::vector<float>& v, double q) {
    if (v.empty()) return 0;
    auto k = static_cast<std::size_t>(q * double(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// What the server logs when a browser's connection ends.
constexpr std::string_view kGoodbye = "connection got disconnected!";
// How long to wait for lists queued behind slow connections once the changes stop.
constexpr auto kMaxDrain = 90s;

// One client count on a fresh server.
void RunRound(std::size_t n, const Options& opt) {
    char tmpl[] = "/tmp/quodex-fanout-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::printf("websocket_fanout clients=%zu: no temporary folder\n", n);
        return;
    }
    fs::path dir = tmpl;
    for (const char* d : {"images", "css", "js", "php", "templates"}) fs::create_directories(dir / "web" / d);
    WriteText(dir / "web/templates/login.html", "login page");
    WriteText(dir / "web/templates/index.html", "index of {{Extension}}");
    std::string users = "[201]\nExtension = 201\nContext = from-internal\nName = Bench\nPassword = pw1\n";
    for (std::size_t i = 0; i < opt.calls; ++i)
        for (std::size_t e : {1000 + i, 5000 + i})
            users += "[" + std::to_string(e) + "]\nExtension = " + std::to_string(e) +
                     "\nContext = from-internal\nName = User " + std::to_string(e) + "\n";
    WriteText(dir / "users.cfg", users);

    amisim::Options so;
    so.username = "kivo";
    so.secret = "s3cret";
    amisim::Simulator sim(so);
    std::uint16_t ami_port = sim.Start();
    std::uint16_t port = FreePort();
    WriteText(dir / "quodex.cfg",
              "[Quodex]\nBaseDir = " + (dir / "web").string() + "\nUsersConfFile = " +
                  (dir / "users.cfg").string() + "\nListenPort = " + std::to_string(port) +
                  "\n[AMI]\nManagerHost = 127.0.0.1\nManagerPort = " + std::to_string(ami_port) +
                  "\nManagerUsername = kivo\nManagerPassword = s3cret\n[WebSocket]\nDebug = 1\n");
    Server server(dir / "quodex.cfg", dir / "quodex.err");
    auto give_up = [&](const std::string& why) {
        std::printf("websocket_fanout clients=%zu: %s\n", n, why.c_str());
        std::string err = server.Stderr();
        if (err.size() > 2000) err = err.substr(err.size() - 2000);
        std::printf("  server stderr (tail):\n%s\n", err.c_str());
        server.Kill();
        sim.Stop();
        fs::remove_all(dir);
    };

    for (int i = 0; i < 200 && HttpRequest(port, http::verb::get, "/login").status == 0; ++i)
        std::this_thread::sleep_for(50ms);
    // The server's AMI watchdog connects a few seconds after start; the two softphone files
    // it creates after its login mean the link has settled.
    bool linked = sim.WaitForLogins(1, 20s) &&
                  sim.WaitFor(
                      [](const auto& actions) {
                          return std::count_if(actions.begin(), actions.end(), [](const auto& a) {
                                     return a.Get("Action") == "CreateConfig";
                                 }) >= 2;
                      },
                      10s);
    if (!linked) return give_up("the server did not log in to the simulator");

    HttpAnswer login = HttpRequest(port, http::verb::post, "/login", "username=201&password=pw1");
    std::string cookie = login.set_cookie.substr(0, login.set_cookie.find(';'));
    if (login.status != 200 || cookie.empty())
        return give_up("portal login failed, status " + std::to_string(login.status));

    std::string setup;
    for (const auto& m : bench::MakeCallStream(opt.calls, opt.calls).messages) setup += m;
    sim.Send(setup);
    std::size_t listed = 0, summary_bytes = 0;
    for (auto end = Clock::now() + 10s; Clock::now() < end && listed < opt.calls;) {
        if (auto first = FirstMessage(port, cookie)) {
            listed = CountOf(*first, "{\"ID\":\"");
            summary_bytes = first->size();
        }
        if (listed < opt.calls) std::this_thread::sleep_for(200ms);
    }
    if (listed < opt.calls)
        std::printf("websocket_fanout clients=%zu: only %zu of %zu calls in the call list\n", n, listed,
                    opt.calls);

    auto capacity = static_cast<std::size_t>(opt.rate * (opt.seconds + 30)) + 1000;
    bench::ChangeLog changes(capacity, opt.calls);
    bench::ClientTarget target;
    target.port = port;
    target.cookie = cookie;
    bench::Fleet fleet(target, changes, 2);
    bool console = fleet.AttachConsole(10s);

    std::this_thread::sleep_for(1s);
    long rss_before = server.VmRssKb();
    std::size_t goodbyes0 = CountOf(server.Stderr(), kGoodbye);
    bench::ConnectOutcome connected = fleet.Connect(n, 200, 120s);
    std::this_thread::sleep_for(1s);
    long rss_after = server.VmRssKb();
    std::size_t drops_while_connecting = fleet.Dropped();

    ChangeSender sender(sim, changes, opt.rate);
    std::this_thread::sleep_for(1s);  // the first changes only warm up

    std::uint32_t first_seq = sender.last() + 1;
    std::vector<bool> counted = fleet.OpenNow();
    double cpu0 = server.CpuSeconds(), own0 = ProcessCpuSeconds();
    std::uint64_t bytes0 = fleet.BytesReceived();
    std::size_t drops0 = fleet.Dropped();
    std::size_t full0 = fleet.console() ? fleet.console()->full_queues() : 0;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
    double cpu1 = server.CpuSeconds(), own1 = ProcessCpuSeconds();
    std::uint64_t bytes1 = fleet.BytesReceived();
    std::uint32_t last_seq = sender.last();
    double window = std::chrono::duration<double>(Clock::now() - t0).count();
    std::size_t drops1 = fleet.Dropped();
    std::size_t full1 = fleet.console() ? fleet.console()->full_queues() : 0;
    std::size_t goodbyes1 = CountOf(server.Stderr(), kGoodbye);
    long rss_end = server.VmRssKb();
    sender.Stop();
    // Lists still on their way (a server that cannot keep up queues them) count with their delay:
    // wait until nothing has arrived for a second.
    auto drain_start = Clock::now();
    for (std::uint64_t seen = fleet.BytesReceived();;) {
        std::this_thread::sleep_for(1s);
        std::uint64_t now = fleet.BytesReceived();
        if (now == seen || Clock::now() - drain_start > kMaxDrain) break;
        seen = now;
    }
    double drain = std::chrono::duration<double>(Clock::now() - drain_start).count();
    bool alive = server.Running();
    fleet.Stop();

    std::vector<float> delays;
    std::size_t open_at_start = 0;
    for (std::size_t i = 0; i < fleet.clients().size(); ++i) {
        if (!counted[i]) continue;
        ++open_at_start;
        for (const auto& d : fleet.clients()[i]->delays())
            if (d.seq >= first_seq && d.seq <= last_seq) delays.push_back(d.ms);
    }
    std::size_t window_changes = last_seq >= first_seq ? last_seq - first_seq + 1 : 0;
    std::size_t expected = open_at_start * window_changes;
    std::size_t samples = delays.size();
    float p50 = Percentile(delays, 0.50), p99 = Percentile(delays, 0.99);
    double mb = double(bytes1 - bytes0) / 1e6;

    std::printf(
        "websocket_fanout clients=%zu latency_ms: p50 %.1f p99 %.1f (%zu samples; %zu client x change pairs "
        "never shown)\n",
        n, p50, p99, samples, expected > samples ? expected - samples : 0);
    std::printf("websocket_fanout clients=%zu server_cpu: %.1f %% of one core (%.1f s window)\n", n,
                100.0 * (cpu1 - cpu0) / window, window);
    std::printf("websocket_fanout clients=%zu bytes_to_clients: %.2f MB/s, %.1f MB total\n", n, mb / window,
                mb);
    if (connected.open > 0)
        std::printf(
            "websocket_fanout clients=%zu rss_per_connection: %.1f KiB (VmRSS %ld kB before, %ld kB after, "
            "%ld kB at window end)\n",
            n, double(rss_after - rss_before) / double(connected.open), rss_before, rss_after, rss_end);
    else
        std::printf("websocket_fanout clients=%zu rss_per_connection: n/a (no connection)\n", n);

    // Context for the figures above.
    std::printf("  connections: %zu of %zu open after %.1f s", connected.open, n, connected.seconds);
    if (connected.failed + connected.unsettled > 0)
        std::printf(" (%zu failed, %zu without a first message; first error: %s)", connected.failed,
                    connected.unsettled, connected.first_error.c_str());
    std::printf("; %zu open at window start; dropped: %zu while connecting, %zu in the window, %zu after\n",
                open_at_start, drops_while_connecting, drops1 - drops0, fleet.Dropped() - drops1);
    std::printf(
        "  changes in window: %zu (%.1f/s) over %zu calls; call list %zu bytes; bench client cpu %.1f %% of "
        "one "
        "core; lists kept arriving for about %.0f s after the changes stopped\n",
        window_changes, double(window_changes) / window, opt.calls, summary_bytes,
        100.0 * (own1 - own0) / window, drain - 1.0);
    std::printf(
        "  server: %s; debug console %s, %zu error texts (%zu \"queue is full\", %zu in the window); "
        "%zu disconnections logged from connecting to the window's end\n",
        alive ? "running" : "ENDED", console ? "attached" : "NOT attached",
        fleet.console() ? fleet.console()->errors() : 0, fleet.console() ? fleet.console()->full_queues() : 0,
        full1 - full0, goodbyes1 - goodbyes0);
    if (fleet.console())
        for (const auto& s : fleet.console()->samples()) std::printf("    error text: %s\n", s.c_str());
    std::fflush(stdout);

    server.Kill();
    sim.Stop();
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!ParseOptions(argc, argv, opt)) {
        std::fprintf(stderr, "usage: %s [--clients 100,1000,5000] [--seconds 10] [--rate 20] [--calls 100]\n",
                     argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    rlim_t files = RaiseFileLimit();
    std::printf(
        "websocket_fanout: %zu live calls, %.0f changes/s, %.0f s per client count, open files limit %llu\n",
        opt.calls, opt.rate, opt.seconds, static_cast<unsigned long long>(files));
    for (std::size_t n : opt.clients) {
        // Each connection needs a descriptor here and one in the server, plus some to spare.
        if (n + 64 > files) {
            std::size_t reachable = files > 64 ? std::size_t(files) - 64 : 0;
            std::printf("websocket_fanout clients=%zu: the open files limit allows about %zu; using that\n",
                        n, reachable);
            n = reachable;
        }
        if (n > 0) RunRound(n, opt);
    }
    return 0;
}
