// The WebSocket endpoint of the real quodex program under many browsers. For each client count N
// a fresh quodex runs as a child process, logged in to the exchange simulator, with 100 live calls
// whose callers change state (hold and unhold) without pause; each change also puts the caller in a
// conference room with a unique name, which the call list shows, so that a client can tell which
// list first showed which change. N WebSocket clients stay connected to "/socket" from a separate
// process (bench_ws_load_reader: one thread that only reads frames and timestamps them), once
// without and once with permessage-deflate offered, plus one client that never reads; reported over
// the measuring window:
//   - latency: from a change leaving the simulator to each client receiving the call list that
//     shows it, p50/p99 over all clients and all changes of the window (lists still queued when
//     the window ends are waited for);
//   - server CPU: utime+stime of the quodex process (/proc/<pid>/stat) as % of one core;
//   - bytes to clients: the message bytes all clients received, per second and in all;
//   - memory per connection: (VmRSS with N connected - VmRSS before connecting) / N;
//   - whether the client that never reads was dropped (and nobody else).
// It reports and never fails. Not run by CI; it takes a minute or two with the defaults.
//
//   ninja -C <build> bench_websocket_fanout bench_ws_load_reader quodex
//   <build>/bench/bench_websocket_fanout [--clients 100,1000,5000] [--seconds 10] [--rate 20] [--calls 100]
//                                        [--deflate off,on]
//
// QUODEX_BENCH_SERVER=<path> measures another build of the server (an earlier one, for comparison)
// with the same load clients.
//
// --rate is the number of call changes per second, spread over the calls in turn; --calls the
// number of live calls.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
    std::vector<bool> deflate = {false, true};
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
        } else if (arg == "--deflate") {
            o.deflate.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');)
                if (item == "on" || item == "off") o.deflate.push_back(item == "on");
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
        const char* other = std::getenv("QUODEX_BENCH_SERVER");
        std::string program = other && *other ? other : QUODEX_BINARY, flag = "--config", path = config.string();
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

// The load clients' process (bench_ws_load_reader, next to this program): commands go to its
// standard input, its answers come as lines on its standard output.
class LoadReader {
  public:
    LoadReader(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> a = args;
        std::vector<char*> argv;
        for (auto& x : a) argv.push_back(x.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, a[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~LoadReader() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    void Send(const std::string& line) {
        std::string l = line + "\n";
        if (::write(to_, l.data(), l.size()) < 0) return;
    }
    // The next line, or nothing within `timeout`.
    std::optional<std::string> Line(std::chrono::milliseconds timeout) {
        auto end = Clock::now() + timeout;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char b[4096];
            ssize_t n = ::read(from_, b, sizeof b);
            if (n <= 0) return std::nullopt;
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

// The value after `key` in a line of words.
double Field(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    for (std::string w; words >> w;)
        if (w == key && words >> w) return std::strtod(w.c_str(), nullptr);
    return -1;
}

std::string ReaderProgram() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "bench_ws_load_reader";
    return (fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / "bench_ws_load_reader").string();
}

// What the server logs when a browser's connection ends.
constexpr std::string_view kGoodbye = "connection got disconnected!";

// One client count on a fresh server.
void RunRound(std::size_t n, bool deflate, const Options& opt) {
    char tmpl[] = "/tmp/quodex-fanout-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::printf("websocket_fanout clients=%zu deflate=%d: no temporary folder\n", n, deflate);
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
              "[Quodex]\nHttpMaxConnections = 0\nHttpMaxConnectionsPerAddress = 0\nBaseDir = " + (dir / "web").string() + "\nUsersConfFile = " +
                  (dir / "users.cfg").string() + "\nListenPort = " + std::to_string(port) +
                  "\n[AMI]\nManagerHost = 127.0.0.1\nManagerPort = " + std::to_string(ami_port) +
                  "\nManagerUsername = kivo\nManagerPassword = s3cret\n[WebSocket]\nDebug = 1\nAllowedOrigins = http://bench\n");
    Server server(dir / "quodex.cfg", dir / "quodex.err");
    auto give_up = [&](const std::string& why) {
        std::printf("websocket_fanout clients=%zu deflate=%d: %s\n", n, deflate, why.c_str());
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
    std::string log_path = (dir / "changes.log").string();
    bench::ChangeLog changes(log_path, capacity, opt.calls);
    if (!changes.ok()) return give_up("no change log");
    bench::ClientTarget target;
    target.port = port;
    target.cookie = cookie;
    // An in-process debug console only collects the server's error texts.
    bench::Fleet fleet(target, changes, 1);
    bool console = fleet.AttachConsole(10s);

    std::this_thread::sleep_for(1s);
    long rss_before = server.VmRssKb();
    std::size_t goodbyes0 = CountOf(server.Stderr(), kGoodbye);
    std::vector<std::string> args = {ReaderProgram(), "--port",     std::to_string(port),     "--cookie",
                                     cookie,          "--clients",  std::to_string(n),        "--log",
                                     log_path,        "--capacity", std::to_string(capacity), "--calls",
                                     std::to_string(opt.calls),     "--stall"};
    if (deflate) args.push_back("--deflate");
    LoadReader reader(args);
    auto connected = reader.Line(180s);
    if (!connected) return give_up("the load clients did not connect");
    std::this_thread::sleep_for(1s);
    long rss_after = server.VmRssKb();
    double open = Field(*connected, "connected");

    ChangeSender sender(sim, changes, opt.rate);
    std::this_thread::sleep_for(1s);  // the first changes only warm up

    std::uint32_t first_seq = sender.last() + 1;
    reader.Send("mark");
    auto marked = reader.Line(30s);
    double cpu0 = server.CpuSeconds();
    std::size_t full0 = fleet.console() ? fleet.console()->full_queues() : 0;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
    double cpu1 = server.CpuSeconds();
    std::uint32_t last_seq = sender.last();
    double window = std::chrono::duration<double>(Clock::now() - t0).count();
    std::size_t full1 = fleet.console() ? fleet.console()->full_queues() : 0;
    std::size_t goodbyes1 = CountOf(server.Stderr(), kGoodbye);
    long rss_end = server.VmRssKb();
    sender.Stop();
    // Lists still on their way (a server that cannot keep up queues them) count with their delay.
    std::this_thread::sleep_for(3s);
    bool alive = server.Running();
    reader.Send("report " + std::to_string(first_seq) + " " + std::to_string(last_seq));
    auto report = reader.Line(60s);
    if (!marked || !report) return give_up("the load clients did not report");

    double p50 = Field(*report, "p50"), p99 = Field(*report, "p99");
    double samples = Field(*report, "samples"), expected = Field(*report, "expected");
    double mb = Field(*report, "bytes") / 1e6, reader_window = Field(*report, "window");
    const char* mode = deflate ? "deflate=on" : "deflate=off";
    std::printf("websocket_fanout clients=%zu %s latency_ms: p50 %.1f p99 %.1f (%.0f samples; %.0f client x change "
                "pairs never shown)\n",
                n, mode, p50, p99, samples, expected > samples ? expected - samples : 0);
    std::printf("websocket_fanout clients=%zu %s server_cpu: %.1f %% of one core (%.1f s window)\n", n, mode,
                100.0 * (cpu1 - cpu0) / window, window);
    std::printf("websocket_fanout clients=%zu %s bytes_to_clients: %.2f MB/s, %.1f MB total\n", n, mode,
                mb / reader_window, mb);
    if (open > 0)
        std::printf("websocket_fanout clients=%zu %s rss_per_connection: %.1f KiB (VmRSS %ld kB before, %ld kB "
                    "after, %ld kB at window end)\n",
                    n, mode, double(rss_after - rss_before) / open, rss_before, rss_after, rss_end);
    std::printf("websocket_fanout clients=%zu %s stalled_client: %s; readers open at the end %.0f of %.0f\n", n, mode,
                Field(*report, "stalled_open") == 0 ? "dropped" : "open (call lists replace each other in its outbox)", Field(*report, "open"),
                Field(*report, "counted"));
    std::printf("  connections: %s; changes in window: %u (%.1f/s) over %zu calls; call list %zu bytes; load "
                "client cpu %.1f s in all\n",
                connected->c_str(), last_seq - first_seq + 1, double(last_seq - first_seq + 1) / window, opt.calls,
                summary_bytes, Field(*report, "cpu"));
    std::printf("  server: %s; debug console %s, %zu \"queue is full\" in the window; %zu disconnections logged\n",
                alive ? "running" : "ENDED", console ? "attached" : "NOT attached", full1 - full0,
                goodbyes1 - goodbyes0);
    std::fflush(stdout);
    fleet.Stop();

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
        if (n > 0)
            for (bool deflate : opt.deflate) RunRound(n, deflate, opt);
    }
    return 0;
}
