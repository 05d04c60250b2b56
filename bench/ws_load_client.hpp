#pragma once
// Many WebSocket clients on one io_context, for load measurements against the real server. A client
// reads its messages in pieces and only looks for change markers in them (no JSON parsing), so that
// thousands of connections cost the measuring side little. For every marker a client sees for the
// first time it keeps the delay from the moment the change left for the exchange.
//
// A change numbered `seq` (from 1) names the conference room "q<seq>" of the caller of call slot
// (seq - 1) % calls; the call list shows it as "MeetmeRoom":"q<seq>".
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kMarkerField = "\"MeetmeRoom\":\"q";

inline std::string MarkerRoom(std::uint32_t seq) {
    return "q" + std::to_string(seq);
}

// When each numbered change left for the exchange; written by the sender, read by the clients. The
// times live in a shared file mapping, so that load clients in another process read them too (the
// steady clock is the system's monotonic clock, the same in every process).
class ChangeLog {
  public:
    // Creates the file at `path` (or maps an existing one of that capacity when `create` is false).
    ChangeLog(const std::string& path, std::size_t capacity, std::size_t calls, bool create = true)
        : size_(capacity + 1), calls_(calls) {
        int fd = ::open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
        if (fd < 0) return;
        const std::size_t bytes = size_ * sizeof(std::atomic<Clock::rep>);
        if (create && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            ::close(fd);
            return;
        }
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED) sent_ = static_cast<std::atomic<Clock::rep>*>(p);
    }
    ~ChangeLog() {
        if (sent_) ::munmap(sent_, size_ * sizeof(std::atomic<Clock::rep>));
    }
    ChangeLog(const ChangeLog&) = delete;
    ChangeLog& operator=(const ChangeLog&) = delete;

    bool ok() const { return sent_ != nullptr; }
    std::size_t capacity() const { return size_ - 1; }
    std::size_t Slot(std::uint32_t seq) const { return (seq - 1) % calls_; }
    std::size_t calls() const { return calls_; }

    void MarkSent(std::uint32_t seq, Clock::time_point at) {
        sent_[seq].store(at.time_since_epoch().count(), std::memory_order_release);
    }
    std::optional<Clock::time_point> SentAt(std::uint32_t seq) const {
        if (seq == 0 || seq >= size_) return std::nullopt;
        Clock::rep t = sent_[seq].load(std::memory_order_acquire);
        if (t == 0) return std::nullopt;
        return Clock::time_point(Clock::duration(t));
    }

  private:
    static_assert(std::atomic<Clock::rep>::is_always_lock_free);
    std::atomic<Clock::rep>* sent_ = nullptr;  // zero-filled file: zero is "not sent"
    std::size_t size_;
    std::size_t calls_;
};

struct ClientTarget {
    std::uint16_t port = 0;
    std::string route = "/socket";
    std::string cookie;
    std::string origin = "http://bench";
};

struct Delay {
    std::uint32_t seq;
    float ms;
};

class Fleet;

class LoadClient : public std::enable_shared_from_this<LoadClient> {
  public:
    enum class State { idle, connecting, open, failed, dropped };

    LoadClient(net::io_context& ioc, Fleet& fleet, const ClientTarget& target, const ChangeLog& log)
        : ws_(ioc),
          fleet_(fleet),
          target_(target),
          log_(log),
          buf_(new char[kKeep + kChunk]),
          last_seen_(log.calls(), 0) {}

    void Start();
    void Close() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    State state() const { return state_.load(std::memory_order_acquire); }
    std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // Only once the io_context has stopped.
    const std::vector<Delay>& delays() const { return delays_; }
    const std::string& error() const { return error_; }

  private:
    // A marker with its number is at most this long, so a piece keeps that much of its tail for
    // a marker cut in two by the next read.
    static constexpr std::size_t kKeep = 40;
    static constexpr std::size_t kChunk = 16 * 1024;

    void OnConnect(beast::error_code ec);
    void OnHandshake(beast::error_code ec);
    void ReadMore();
    void OnRead(beast::error_code ec, std::size_t n);
    void Fail(std::string what, beast::error_code ec);
    std::size_t Scan(std::size_t size);
    void Seen(std::uint32_t seq);

    ws::stream<beast::tcp_stream> ws_;
    Fleet& fleet_;
    const ClientTarget& target_;
    const ChangeLog& log_;
    std::unique_ptr<char[]> buf_;
    std::size_t kept_ = 0;  // tail of the previous piece at the front of buf_
    bool first_done_ = false;
    std::vector<std::uint32_t> last_seen_;  // newest change seen, per call slot
    std::vector<std::uint32_t> pending_;    // changes first seen in the message being read
    std::vector<Delay> delays_;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<State> state_{State::idle};
    std::string error_;
};

// A debug console on "/socketdebug": it gets the server's error texts, which name full queues.
class DebugConsole : public std::enable_shared_from_this<DebugConsole> {
  public:
    DebugConsole(net::io_context& ioc, const ClientTarget& target) : ws_(ioc), target_(target) {}

    void Start() {
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.expires_after(std::chrono::seconds(30));
        tcp_layer.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), target_.port),
                                [self = shared_from_this()](beast::error_code ec) { self->OnConnect(ec); });
    }
    void Close() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    bool open() const { return messages_.load() > 0 && !ended_.load(); }
    bool ended() const { return ended_.load(); }
    std::size_t errors() const { return errors_.load(); }
    std::size_t full_queues() const { return full_queues_.load(); }
    std::vector<std::string> samples() const {
        std::lock_guard lock(mu_);
        return samples_;
    }

  private:
    void OnConnect(beast::error_code ec) {
        if (ec) return End();
        ws_.set_option(ws::stream_base::decorator([&t = target_](ws::request_type& req) {
            req.set("Origin", t.origin);
            req.set("Cookie", t.cookie);
        }));
        ws_.async_handshake("127.0.0.1", "/socketdebug", [self = shared_from_this()](beast::error_code e) {
            if (e) return self->End();
            beast::get_lowest_layer(self->ws_).expires_never();
            self->Read();
        });
    }
    void Read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->End();
            std::string_view text(static_cast<const char*>(self->buffer_.data().data()),
                                  self->buffer_.size());
            if (text.find("\"MessageType\":\"KivoError\"") != std::string_view::npos) {
                ++self->errors_;
                if (text.find("queue is full") != std::string_view::npos) ++self->full_queues_;
                std::lock_guard lock(self->mu_);
                std::string sample(text.substr(0, 200));
                if (self->samples_.size() < 5 &&
                    std::find(self->samples_.begin(), self->samples_.end(), sample) == self->samples_.end())
                    self->samples_.push_back(std::move(sample));
            }
            ++self->messages_;
            self->buffer_.consume(self->buffer_.size());
            self->Read();
        });
    }
    void End() { ended_ = true; }

    ws::stream<beast::tcp_stream> ws_;
    const ClientTarget& target_;
    beast::flat_buffer buffer_;
    std::atomic<std::size_t> messages_{0}, errors_{0}, full_queues_{0};
    std::atomic<bool> ended_{false};
    mutable std::mutex mu_;
    std::vector<std::string> samples_;
};

struct ConnectOutcome {
    std::size_t open = 0;
    std::size_t failed = 0;
    std::size_t unsettled = 0;  // neither open nor failed when the time was up
    std::string first_error;
    double seconds = 0;
};

// The clients and the threads that run them.
class Fleet {
  public:
    Fleet(ClientTarget target, const ChangeLog& log, std::size_t threads)
        : target_(std::move(target)), log_(log), work_(net::make_work_guard(ioc_)) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Fleet() { Stop(); }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Opens a debug console; true once it has its first message.
    bool AttachConsole(std::chrono::seconds timeout) {
        console_ = std::make_shared<DebugConsole>(ioc_, target_);
        console_->Start();
        auto end = Clock::now() + timeout;
        while (!console_->open() && !console_->ended() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return console_->open();
    }
    const DebugConsole* console() const { return console_.get(); }

    // Opens `n` connections, at most `in_flight` of them in their handshake at a time. A connection
    // counts as open once its first message (the call list) has arrived.
    ConnectOutcome Connect(std::size_t n, std::size_t in_flight, std::chrono::seconds timeout) {
        auto start = Clock::now();
        clients_.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            clients_.push_back(std::make_shared<LoadClient>(ioc_, *this, target_, log_));
        for (std::size_t i = 0; i < std::min(n, in_flight); ++i) net::post(ioc_, [this] { LaunchNext(); });
        while (settled_.load() < n && Clock::now() - start < timeout)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ConnectOutcome out;
        for (const auto& c : clients_) {
            switch (c->state()) {
                case LoadClient::State::open:
                    ++out.open;
                    break;
                case LoadClient::State::failed:
                case LoadClient::State::dropped:
                    ++out.failed;
                    break;
                default:
                    ++out.unsettled;
            }
        }
        out.first_error = FirstError();
        out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return out;
    }

    std::uint64_t BytesReceived() const {
        std::uint64_t sum = 0;
        for (const auto& c : clients_) sum += c->bytes();
        return sum;
    }
    std::size_t Dropped() const { return dropped_.load(); }
    std::vector<bool> OpenNow() const {
        std::vector<bool> open;
        open.reserve(clients_.size());
        for (const auto& c : clients_) open.push_back(c->state() == LoadClient::State::open);
        return open;
    }
    const std::vector<std::shared_ptr<LoadClient>>& clients() const { return clients_; }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

    // Ends every connection and the threads; afterwards the clients' delays may be read.
    void Stop() {
        if (threads_.empty()) return;
        stopping_ = true;
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        for (const auto& c : clients_) c->Close();
        if (console_) console_->Close();
        // Lets the aborted operations finish, so that nothing is left holding a client.
        ioc_.restart();
        ioc_.run_for(std::chrono::seconds(5));
    }

  private:
    friend class LoadClient;

    void LaunchNext() {
        std::size_t i = next_.fetch_add(1);
        if (i < clients_.size()) clients_[i]->Start();
    }
    void Settled() {
        ++settled_;
        if (!stopping()) LaunchNext();
    }
    void NoteError(const std::string& text) {
        std::lock_guard lock(mu_);
        if (first_error_.empty()) first_error_ = text;
    }
    std::string FirstError() {
        std::lock_guard lock(mu_);
        return first_error_;
    }

    net::io_context ioc_;
    ClientTarget target_;
    const ChangeLog& log_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<LoadClient>> clients_;
    std::shared_ptr<DebugConsole> console_;
    std::atomic<std::size_t> next_{0}, settled_{0}, dropped_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::string first_error_;
};

inline void LoadClient::Start() {
    state_ = State::connecting;
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(std::chrono::seconds(60));
    tcp_layer.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), target_.port),
                            [self = shared_from_this()](beast::error_code ec) { self->OnConnect(ec); });
}

inline void LoadClient::OnConnect(beast::error_code ec) {
    if (ec) return Fail("connect", ec);
    ws_.set_option(ws::stream_base::decorator([&t = target_](ws::request_type& req) {
        req.set("Origin", t.origin);
        req.set("Cookie", t.cookie);
    }));
    ws_.async_handshake("127.0.0.1", target_.route,
                        [self = shared_from_this()](beast::error_code e) { self->OnHandshake(e); });
}

inline void LoadClient::OnHandshake(beast::error_code ec) {
    if (ec) return Fail("handshake", ec);
    // The first message must still come within the connect time.
    ReadMore();
}

inline void LoadClient::ReadMore() {
    ws_.async_read_some(
        net::buffer(buf_.get() + kept_, kChunk),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnRead(ec, n); });
}

inline void LoadClient::OnRead(beast::error_code ec, std::size_t n) {
    if (ec) {
        if (first_done_) {
            error_ = "read: " + ec.message();
            state_ = State::dropped;
            if (!fleet_.stopping()) {
                ++fleet_.dropped_;
                fleet_.NoteError(error_);
            }
            return;
        }
        return Fail("first message", ec);
    }
    bytes_.fetch_add(n, std::memory_order_relaxed);
    std::size_t size = kept_ + n;
    std::size_t scanned_to = Scan(size);
    if (ws_.is_message_done()) {
        kept_ = 0;
        if (!first_done_) {
            // What the list showed at connect time is not news to this client.
            first_done_ = true;
            pending_.clear();
            beast::get_lowest_layer(ws_).expires_never();
            state_ = State::open;
            fleet_.Settled();
        } else if (!pending_.empty()) {
            auto now = Clock::now();
            for (std::uint32_t seq : pending_) {
                if (auto sent = log_.SentAt(seq))
                    delays_.push_back({seq, std::chrono::duration<float, std::milli>(now - *sent).count()});
            }
            pending_.clear();
        }
    } else {
        std::size_t keep_from = std::max(scanned_to, size > kKeep ? size - kKeep : 0);
        kept_ = size - keep_from;
        std::memmove(buf_.get(), buf_.get() + keep_from, kept_);
    }
    if (!fleet_.stopping()) ReadMore();
}

inline void LoadClient::Fail(std::string what, beast::error_code ec) {
    error_ = what + ": " + ec.message();
    state_ = State::failed;
    fleet_.NoteError(error_);
    fleet_.Settled();
}

// Finds the markers in buf_[0, size); returns where the last complete one ends, so that it is not
// found again in the kept tail.
inline std::size_t LoadClient::Scan(std::size_t size) {
    const char* data = buf_.get();
    std::size_t pos = 0, last_end = 0;
    while (pos < size) {
        const void* hit = memmem(data + pos, size - pos, kMarkerField.data(), kMarkerField.size());
        if (hit == nullptr) break;
        std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - data) + kMarkerField.size();
        std::uint64_t seq = 0;
        while (p < size && data[p] >= '0' && data[p] <= '9' && seq <= 0xFFFFFFFFu)
            seq = seq * 10 + (data[p++] - '0');
        if (p >= size) break;  // cut off: the next piece brings the rest
        if (data[p] == '"' && seq > 0 && seq <= log_.capacity()) Seen(static_cast<std::uint32_t>(seq));
        last_end = p + 1;
        pos = last_end;
    }
    return last_end;
}

inline void LoadClient::Seen(std::uint32_t seq) {
    std::uint32_t& newest = last_seen_[log_.Slot(seq)];
    if (seq <= newest) return;
    newest = seq;
    pending_.push_back(seq);
}

}  // namespace bench
