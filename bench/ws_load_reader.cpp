// The load clients of the WebSocket fan-out benchmark, in a process of their own so that they do not
// share the server's process: N connections to "/socket" on one thread (epoll), which only read
// frames, note when each change first shows in a call list, and answer pings. Started by
// bench_websocket_fanout; not meant to be run by hand.
//
//   bench_ws_load_reader --port P --cookie C --clients N --log FILE --capacity K --calls M
//                        [--deflate] [--stall]
//
// With --deflate the clients offer permessage-deflate; identical compressed messages (a broadcast
// reaches every client as the same bytes) are inflated once and their markers reused. With --stall
// one more connection never reads (its socket's receive buffer is small).
//
// Lines on standard output: "connected <open> <failed> <seconds>" once connecting is done. Commands
// on standard input: "mark" (the measuring window starts: the open connections are counted and the
// byte counter is read; answers "marked"), "report <first> <last>" (answers one line of figures for
// changes first..last, then exits).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/zlib/error.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ws_load_client.hpp"

namespace {

using bench::Clock;

struct Options {
    std::uint16_t port = 0;
    std::string cookie;
    std::size_t clients = 0;
    std::string log;
    std::size_t capacity = 0;
    std::size_t calls = 100;
    bool deflate = false;
    bool stall = false;
};

// A connection moves forward through the first three states and ends in kClosed; there is no
// reconnect. The first two count towards pending_, the others do not.
enum class State { kConnecting, kHandshake, kOpen, kClosed };

// These live in conns_, whose index is the epoll tag. A partial frame waits in "in" between reads,
// while "message" gathers the fragments of one message over several frames.
struct Conn {
    int fd = -1;
    State state = State::kConnecting;
    bool stalled = false;
    bool counted = false;  // open when the window started
    std::string in;        // bytes not parsed yet
    std::string message;   // a message in fragments
    bool compressed = false;
    std::vector<std::uint8_t> seen;  // one bit per change
    std::vector<bench::Delay> delays;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            o.port = static_cast<std::uint16_t>(std::stoi(next()));
        else if (a == "--cookie")
            o.cookie = next();
        else if (a == "--clients")
            o.clients = std::stoul(next());
        else if (a == "--log")
            o.log = next();
        else if (a == "--capacity")
            o.capacity = std::stoul(next());
        else if (a == "--calls")
            o.calls = std::stoul(next());
        else if (a == "--deflate")
            o.deflate = true;
        else if (a == "--stall")
            o.stall = true;
        else
            return false;
    }
    return o.port != 0 && !o.log.empty() && o.capacity > 0;
}

// The change numbers a call list shows.
void Markers(std::string_view text, std::vector<std::uint32_t>& out) {
    out.clear();
    for (auto p = text.find(bench::kMarkerField); p != std::string_view::npos;
         p = text.find(bench::kMarkerField, p + 1)) {
        std::uint32_t seq = 0;
        // The digits 1, 0, 7 right after the field build up 1, 10, 107; the first other character
        // ends the number. No digits or a plain 0 leaves seq at 0, which is not reported, so
        // numbering has to start at 1.
        for (std::size_t i = p + bench::kMarkerField.size();
             i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            seq = seq * 10 + static_cast<std::uint32_t>(text[i] - '0');
        if (seq) out.push_back(seq);
    }
}

std::string Inflate(std::string_view compressed) {
    namespace zlib = boost::beast::zlib;
    static zlib::inflate_stream zi;
    // Each message starts with an empty history and a window of 2^15 = 32768 bytes. The result
    // then depends on the message bytes alone, which reuse through cache_ relies on; it also
    // requires the server to compress each message without reference to earlier ones.
    zi.reset(15);
    std::string in(compressed);
    // A permessage-deflate sender strips these four bytes from the end of each message; the
    // decoder needs them back to flush out the last block.
    in.append("\x00\x00\xff\xff", 4);
    std::string out(std::max<std::size_t>(in.size() * 8, 64 * 1024), '\0');
    zlib::z_params zs{};
    zs.next_in = in.data();
    zs.avail_in = in.size();
    std::size_t produced = 0;
    // A full output buffer may mean more text is waiting, so it is doubled and the same zs carries
    // on where the input stopped. next_out is set anew each round because resize can move the
    // buffer.
    for (;;) {
        zs.next_out = out.data() + produced;
        zs.avail_out = out.size() - produced;
        boost::beast::error_code ec;
        zi.write(zs, zlib::Flush::sync, ec);
        produced = out.size() - zs.avail_out;
        if (zs.avail_out == 0) {
            out.resize(out.size() * 2);
            continue;
        }
        break;
    }
    out.resize(produced);
    return out;
}

std::uint64_t Fnv(std::string_view s) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h ^ s.size();
}

class Reader {
  public:
    Reader(const Options& o, const bench::ChangeLog& log) : o_(o), log_(log) {
        ep_ = ::epoll_create1(0);
        request_ =
            "GET /socket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Origin: http://bench\r\nCookie: " +
            o.cookie + "\r\n" +
            (o.deflate ? "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n" : "") +
            "\r\n";
        // Standard input sits in the same epoll set as the sockets, so commands run between reads
        // on the one thread and need no locking.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kStdin;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, 0, &ev);
        buf_.resize(256 * 1024);
    }

    void Run() {
        const std::size_t total = o_.clients + (o_.stall ? 1 : 0);
        // Sized once and not changed again: Event works out an index from an element's address,
        // which a later resize would upset.
        conns_.resize(total);
        auto start = Clock::now();
        std::size_t started = 0;
        bool reported_connect = false;
        for (;;) {
            // A few hundred connection attempts at a time.
            while (started < total && pending_ < 200) Start(started++);
            if (!reported_connect && started == total && pending_ == 0) {
                std::size_t open = 0;
                for (const auto& c : conns_) open += c.state == State::kOpen;
                std::printf("connected %zu %zu %.1f\n", open, total - open,
                            std::chrono::duration<double>(Clock::now() - start).count());
                std::fflush(stdout);
                reported_connect = true;
            }
            epoll_event events[256];
            int n = ::epoll_wait(ep_, events, 256, 100);
            // One time stamp serves the whole batch, taken before any of it is parsed, so
            // inflating a list for one connection does not add to the delay noted for the next one
            // in the batch.
            auto now = Clock::now();
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == kStdin) {
                    if (!Command()) return;
                    continue;
                }
                Event(conns_[events[i].data.u64], events[i].events, now);
            }
        }
    }

  private:
    static constexpr std::uint64_t kStdin = ~0ULL;

    void Start(std::size_t i) {
        Conn& c = conns_[i];
        c.stalled = o_.stall && i == conns_.size() - 1;
        // One bit per change number: a capacity of 1000 gives 126 bytes, enough for numbers 0 to
        // 1007.
        c.seen.assign(o_.capacity / 8 + 1, 0);
        // Non-blocking, so connect returns at once and its outcome arrives through epoll. The
        // receive buffer is set before connect because TCP agrees on window scaling during its
        // handshake.
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // A browser's receive window is not megabytes of call lists: without a cap, loopback's
        // autotuning lets lists queue in this side's kernel buffers, and the delay measured would
        // be this process's reading speed rather than the server's.
        int window = c.stalled ? 4096 : 128 * 1024;
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(o_.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        ++pending_;
    }

    // Gives the place in pending_ back only when the connection was still being set up; an open
    // one has already done so. A place not given back would keep Run from ever reporting that
    // connecting is done.
    void Fail(Conn& c) {
        if (c.state == State::kConnecting || c.state == State::kHandshake) --pending_;
        c.state = State::kClosed;
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
    }

    void Event(Conn& c, std::uint32_t what, Clock::time_point now) {
        if (c.state == State::kClosed) return;
        if (c.state == State::kConnecting) {
            if (what & (EPOLLERR | EPOLLHUP)) return Fail(c);
            if (!(what & EPOLLOUT)) return;
            if (::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request_.size()))
                return Fail(c);
            c.state = State::kHandshake;
            // EPOLLOUT has to go now: epoll is level-triggered here and an idle socket stays
            // writable, so epoll_wait would return at once again and again.
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = static_cast<std::uint64_t>(&c - conns_.data());
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
            return;
        }
        for (;;) {
            ssize_t got = ::recv(c.fd, buf_.data(), buf_.size(), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return Fail(c);
            if (got < 0) return;
            bytes_ += static_cast<std::uint64_t>(got);
            c.in.append(buf_.data(), static_cast<std::size_t>(got));
            if (c.state == State::kHandshake) {
                auto end = c.in.find("\r\n\r\n");
                // The reply can arrive in pieces, so reading goes on until the blank line is in.
                // Whatever follows it in the same read stays in c.in and goes to Frames below.
                if (end == std::string::npos) continue;
                bool ok = c.in.starts_with("HTTP/1.1 101");
                c.in.erase(0, end + 4);
                if (!ok) return Fail(c);
                c.state = State::kOpen;
                --pending_;
                if (c.stalled) {
                    // From here on it never reads: the server has to give up on it.
                    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                    return;
                }
            }
            Frames(c, now);
            if (c.state == State::kClosed) return;
            // A read that did not fill the buffer has most likely emptied the socket, so this
            // saves a recv that would only answer EAGAIN. If more has come meanwhile,
            // level-triggered epoll reports it again.
            if (static_cast<std::size_t>(got) < buf_.size()) return;
        }
    }

    // Walks over whole frames by moving off and removes them with one erase at the end; an
    // incomplete frame breaks the loop and stays in c.in for the next read. The payload is a view
    // into c.in, so nothing may change c.in before that erase.
    void Frames(Conn& c, Clock::time_point now) {
        std::size_t off = 0;
        for (;;) {
            std::string_view in(c.in.data() + off, c.in.size() - off);
            if (in.size() < 2) break;
            auto u0 = static_cast<unsigned char>(in[0]), u1 = static_cast<unsigned char>(in[1]);
            // Lengths up to 125 stand in the second byte itself; 126 and 127 announce 2 or 8 more
            // bytes, highest first. With 126, the bytes 0x01 0x2C give 256 + 44 = 300 and a header
            // of 4. No mask key is expected, as servers send unmasked frames.
            std::uint64_t len = u1 & 0x7F;
            std::size_t header = 2;
            if (len == 126) {
                if (in.size() < 4) break;
                len = (std::uint64_t(static_cast<unsigned char>(in[2])) << 8) |
                      static_cast<unsigned char>(in[3]);
                header = 4;
            } else if (len == 127) {
                if (in.size() < 10) break;
                len = 0;
                for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in[i]);
                header = 10;
            }
            if (in.size() < header + len) break;
            std::string_view payload = in.substr(header, static_cast<std::size_t>(len));
            off += header + static_cast<std::size_t>(len);
            const int op = u0 & 0x0F;
            const bool fin = u0 & 0x80;
            if (op == 0x8) {
                Fail(c);
                return;
            }
            if (op == 0x9) {
                std::string pong = bench_pong_;
                // Control frames carry at most 125 bytes, so the length fits beside the mask bit:
                // 4 bytes of payload give 0x84 and a pong of 6 + 4 = 10 bytes.
                pong[1] = static_cast<char>(0x80 | payload.size());
                for (std::size_t i = 0; i < payload.size(); ++i) pong.push_back(payload[i]);  // mask key 0
                ::send(c.fd, pong.data(), pong.size(), MSG_NOSIGNAL);
                continue;
            }
            if (op == 0xA) continue;
            if (op == 0x1 || op == 0x2) {
                // The compression bit is set only on a message's first frame, so it is kept in c
                // for the continuation frames. Pings between fragments leave it and c.message
                // alone.
                c.compressed = u0 & 0x40;
                if (fin) {
                    Message(c, payload, now);
                    continue;
                }
                c.message.assign(payload);
                continue;
            }
            if (op == 0x0) {
                c.message.append(payload);
                if (fin) {
                    Message(c, c.message, now);
                    c.message.clear();
                }
            }
        }
        c.in.erase(0, off);
    }

    void Message(Conn& c, std::string_view payload, Clock::time_point now) {
        const std::vector<std::uint32_t>* markers = &scratch_;
        if (c.compressed) {
            // Every client gets the same compressed bytes for one broadcast: inflate them once.
            std::uint64_t key = Fnv(payload);
            auto it = cache_.find(key);
            if (it == cache_.end()) {
                // Emptied in one go once it holds more than 64 entries, so it stays at 65 or
                // fewer. A dropped message that shows up again is just inflated anew.
                if (cache_.size() > 64) cache_.clear();
                std::vector<std::uint32_t> found;
                Markers(Inflate(payload), found);
                it = cache_.emplace(key, std::move(found)).first;
            }
            markers = &it->second;
        } else {
            Markers(payload, scratch_);
        }
        for (std::uint32_t seq : *markers) {
            // Keeps the index into c.seen within the size Start gave it.
            if (seq >= o_.capacity) continue;
            auto& byte = c.seen[seq / 8];
            // Number 19 is bit 3 of byte 2, so the mask is 0x08. Later lists show the same change
            // again; the bit makes only the first sight count, even when the log has no send time
            // for it.
            const std::uint8_t bit = static_cast<std::uint8_t>(1u << (seq % 8));
            if (byte & bit) continue;
            byte |= bit;
            if (auto sent = log_.SentAt(seq))
                c.delays.push_back({seq, std::chrono::duration<float, std::milli>(now - *sent).count()});
        }
    }

    bool Command() {
        char line[256];
        ssize_t n = ::read(0, line, sizeof line - 1);
        if (n <= 0) return false;
        line[n] = 0;
        if (std::strncmp(line, "mark", 4) == 0) {
            // A connection that opens after this is left out of the delay figures, and one counted
            // here stays in them even if it closes, so its missed changes show as samples falling
            // short of expected.
            for (auto& c : conns_) c.counted = c.state == State::kOpen && !c.stalled;
            bytes_mark_ = bytes_;
            mark_at_ = Clock::now();
            std::printf("marked\n");
            std::fflush(stdout);
            return true;
        }
        unsigned first = 0, last = 0;
        if (std::sscanf(line, "report %u %u", &first, &last) != 2) return true;
        double window = std::chrono::duration<double>(Clock::now() - mark_at_).count();
        std::vector<float> delays;
        std::size_t counted = 0, open = 0;
        for (const auto& c : conns_) {
            if (c.stalled) continue;
            open += c.state == State::kOpen;
            if (!c.counted) continue;
            ++counted;
            for (const auto& d : c.delays)
                if (d.seq >= first && d.seq <= last) delays.push_back(d.ms);
        }
        std::size_t samples = delays.size();
        // Picks by rank, rounded down: of 200 samples, 0.99 * 199 = 197.01 gives index 197.
        // nth_element reorders delays, which does not matter to the next call.
        auto pct = [&](double q) -> float {
            if (delays.empty()) return 0;
            auto k = static_cast<std::size_t>(q * double(delays.size() - 1));
            std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(k), delays.end());
            return delays[k];
        };
        float p50 = pct(0.5), p99 = pct(0.99);
        // Stays -1 without a stalled connection; otherwise 1 while TCP still has it established,
        // else 0. The kernel is asked because this connection is out of epoll and stays kOpen here
        // even after the server has dropped it.
        int stalled_state = -1;
        for (const auto& c : conns_)
            if (c.stalled) {
                tcp_info info{};
                socklen_t len = sizeof info;
                stalled_state =
                    c.state == State::kOpen && ::getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0
                        ? (info.tcpi_state == TCP_ESTABLISHED ? 1 : 0)
                        : 0;
            }
        // This CPU time covers the whole life of the process, connecting included, not just the
        // window.
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        // The expected figure is connections times changes: 50 counted and changes 11 to 20 give
        // 500, and a reversed range gives 0.
        std::printf(
            "report p50 %.1f p99 %.1f samples %zu expected %zu counted %zu open %zu bytes %llu window %.2f "
            "stalled_open %d cpu %.2f\n",
            p50, p99, samples, counted * (last >= first ? last - first + 1 : 0), counted, open,
            static_cast<unsigned long long>(bytes_ - bytes_mark_), window, stalled_state,
            double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
        std::fflush(stdout);
        return false;
    }

    const Options& o_;
    const bench::ChangeLog& log_;
    int ep_ = -1;
    std::string request_;
    std::vector<Conn> conns_;
    std::vector<char> buf_;
    std::size_t pending_ = 0;
    // Raw bytes from recv, handshake replies and frame headers included; the report shows the
    // growth since "mark".
    std::uint64_t bytes_ = 0, bytes_mark_ = 0;
    Clock::time_point mark_at_ = Clock::now();
    std::vector<std::uint32_t> scratch_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cache_;
    // A masked pong with the zero mask key (payload bytes go out as they are).
    const std::string bench_pong_ = std::string("\x8A\x80\x00\x00\x00\x00", 6);
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s --port P --cookie C --clients N --log FILE --capacity K [--calls M] "
                     "[--deflate] [--stall]\n",
                     argv[0]);
        return 2;
    }
    // Each connection needs a descriptor, so the soft limit is raised to the hard one, which takes
    // no extra privilege.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    bench::ChangeLog log(o.log, o.capacity, o.calls, false);
    if (!log.ok()) {
        std::fprintf(stderr, "cannot map %s\n", o.log.c_str());
        return 1;
    }
    Reader(o, log).Run();
    return 0;
}
