#include "activecalls/ami/ami_link.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "activecalls/ami/ami_action.hpp"
#include "activecalls/ami/ami_framer.hpp"
#include "activecalls/ami/command_queue.hpp"
#include "activecalls/ami/line_reader.hpp"
#include "activecalls/actions/provisioning_actions.hpp"
#include "activecalls/actions/small_actions.hpp"
#include "metrics/metrics.hpp"
#include "util/log.hpp"

namespace quodex::ami {
namespace {

using Clock = std::chrono::steady_clock;

// Non-blocking connect bounded by `timeout`, trying every address of the host in turn. On failure
// `reason` tells the operator why, in the system's words: unknown host, refused, timed out.
int ConnectWithTimeout(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
                       std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); gai != 0) {
        reason = fmt::format("cannot resolve the host ({})", ::gai_strerror(gai));
        return -1;
    }
    int fd = -1;
    auto deadline = Clock::now() + timeout;
    for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (s < 0) {
            reason = std::strerror(errno);
            continue;
        }
        int r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
        int failure = r < 0 ? errno : 0;
        if (r < 0 && errno == EINPROGRESS) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{s, POLLOUT, 0};
            int err = ETIMEDOUT;
            if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
                socklen_t len = sizeof err;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            }
            r = err == 0 ? 0 : -1;
            failure = err;
        }
        if (r == 0) {
            int flags = ::fcntl(s, F_GETFL);
            ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
            int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd = s;
        } else {
            reason = failure == ETIMEDOUT ? fmt::format("no answer within {}ms", timeout.count()) : std::strerror(failure);
            ::close(s);
        }
    }
    ::freeaddrinfo(res);
    return fd;
}

// Writes all of `text`, or fails when the socket breaks or does not take the rest within the
// send time limit set on it (SO_SNDTIMEO).
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void SetSendTimeout(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The answer to a CoreStatus probe: the only success answer that reports the reload time.
bool IsCoreStatusAnswer(std::string_view message) {
    return message.starts_with("Response: Success") && message.find("\nCoreReloadTime:") != std::string_view::npos;
}

}  // namespace

struct AmiLink::Connection {
    explicit Connection(int fd_in) : fd(fd_in), reader(fd_in) {}
    ~Connection() { ::close(fd); }
    int fd;
    LineReader reader;
    long long debug_level = 0;
    std::atomic<bool> reader_done{false};
    std::thread reader_thread;
    std::thread writer_thread;
};

AmiLink::AmiLink(AmiCommandQueue& queue, MessageHandler on_message, SettingsSource settings,
                 AmiLinkTiming timing)
    : queue_(queue), on_message_(std::move(on_message)), settings_(std::move(settings)), timing_(timing) {}

AmiLink::~AmiLink() { Stop(); }

void AmiLink::Start() {
    std::lock_guard lock(mu_);
    if (watchdog_.joinable()) return;
    queue_.Discard();  // nothing is sent before the first connection asks for it
    watchdog_ = std::thread([this] { watchDog(); });
}

void AmiLink::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        if (conn_) ::shutdown(conn_->fd, SHUT_RDWR);
    }
    wake_.notify_all();
    queue_.Wake();
    if (watchdog_.joinable()) watchdog_.join();
    joinConnection();
}

bool AmiLink::sleepUntil(Clock::time_point t) {
    std::unique_lock lock(mu_);
    return !wake_.wait_until(lock, t, [&] { return stopping_.load(); });
}

void AmiLink::watchDog() {
    // A fixed-rate ticker that keeps at most one tick pending: a step that overruns is followed
    // by the next one at once, then the rhythm resumes on the original grid; missed ticks are
    // not made up.
    const auto interval = timing_.watchdog_interval;
    auto tick = Clock::now() + interval;
    for (;;) {
        if (!sleepUntil(tick)) return;
        if (!connected_.load()) {
            RunAmi();
        } else {
            probe();
        }
        if (stopping_.load()) return;
        auto now = Clock::now();
        tick += interval;
        if (now >= tick) tick += ((now - tick) / interval) * interval;  // the latest tick, pending
    }
}

// Never waits: a probe the queue refuses counts as unanswered like one the exchange ignores.
void AmiLink::probe() {
    if (unanswered_.load() >= timing_.unanswered_probes) {
        log::Printf("Error: the Asterisk Manager Interface (AMI) left {} CoreStatus probes unanswered; closing the connection",
                    unanswered_.load());
        std::lock_guard lock(mu_);
        if (conn_) ::shutdown(conn_->fd, SHUT_RDWR);  // the reader ends and the link counts as down
        return;
    }
    ++unanswered_;
    actions::actionCoreStatus(queue_);
}

Error AmiLink::connectFailed(int fd, const AmiLinkSettings& s, std::string_view reason) {
    if (fd >= 0) ::close(fd);
    log::Err("AMI failed to connect. Asterisk is down");
    log::Err("ActiveCalls is is currently down due to AMI connect failure");
    log::Err(fmt::format("AMI connection to {}:{} failed: {}", s.host, s.port, reason));
    metrics::Process().AmiConnectFailed();
    connected_ = false;
    return Error::New("connect failed");
}

void AmiLink::joinConnection() {
    std::shared_ptr<Connection> old;
    {
        std::lock_guard lock(mu_);
        old = std::move(conn_);
    }
    if (!old) return;
    if (old->reader_thread.joinable()) old->reader_thread.join();
    if (old->writer_thread.joinable()) old->writer_thread.join();
}

Error AmiLink::RunAmi() {
    metrics::Process().AmiLinkDown();  // an attempt means the last connection, if any, is gone
    connected_ = true;
    joinConnection();  // the previous connection's reader has ended; its writer follows it
    AmiLinkSettings s = settings_();

    std::string reason;
    int fd = ConnectWithTimeout(s.host, s.port, timing_.connect_timeout, reason);
    if (fd < 0) return connectFailed(-1, s, reason);

    SetSendTimeout(fd, timing_.send_timeout);
    auto conn = std::make_shared<Connection>(fd);
    conn->debug_level = s.debug_level;
    auto greeting_deadline = Clock::now() + timing_.greeting_timeout;
    for (;;) {
        std::string_view line;
        auto status = conn->reader.ReadLine(line, greeting_deadline);
        if (status == LineReader::Status::kClosed || status == LineReader::Status::kTimeout) {
            conn.reset();  // closes the socket
            return connectFailed(-1, s,
                                 status == LineReader::Status::kClosed
                                     ? "closed before the manager greeting (is this the AMI port?)"
                                     : fmt::format("no manager greeting within {}ms (is this the AMI port?)",
                                                   timing_.greeting_timeout.count()));
        }
        if (line.find("Asterisk Call Manager") != std::string_view::npos) break;
    }

    std::string login = fmt::format(
        "Action: Login\r\nActionID: LOGIN\r\nUsername: {}\r\nSecret: {}\r\nEvents: "
        "system,call,log,verbose,agent,command,user,config,dtmf,reporting,originate,cdr,agi,cc,aoc,test,"
        "message,security\r\n\r\n",
        s.username, s.password);
    WriteAll(fd, login);  // a failed write shows up as the reader's close

    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            ::shutdown(fd, SHUT_RDWR);
            connected_ = false;
            return Error::New("connect failed");
        }
        conn_ = conn;
        unanswered_ = 0;
        ++connections_;
        queue_.Accept();
        conn->writer_thread = std::thread([this, conn] { writeCommands(conn); });
        conn->reader_thread = std::thread([this, conn] { readAmiMessages(conn); });
    }

    if (!sleepUntil(Clock::now() + timing_.after_login)) return {};
    actions::actionEmptyMobileConfig(queue_);
    actions::actionEmptyWebPhoneConfig(queue_);
    return {};
}

void AmiLink::writeCommands(std::shared_ptr<Connection> conn) {
    // What queued up while the last write went out leaves in one write.
    std::string texts;
    while (queue_.PopAll(texts, conn->reader_done) > 0) {
        if (!WriteAll(conn->fd, texts)) {
            // Broken, or the exchange stopped taking what we send: the link is dead, and the
            // reader, woken by the shutdown, says so.
            ::shutdown(conn->fd, SHUT_RDWR);
            return;
        }
    }
}

void AmiLink::readAmiMessages(std::shared_ptr<Connection> conn) {
    AmiFramer framer;
    // The actions that the messages of one read cause go to the writer with one wake-up; they are
    // let go before the reader may wait for the exchange.
    queue_.HoldWakes();
    for (;;) {
        std::string_view data;
        if (!conn->reader.HasUnread()) queue_.FlushWakes();
        auto status = conn->reader.Peek(data);
        if (status == LineReader::Status::kClosed || status == LineReader::Status::kTimeout) break;
        std::size_t had = data.size();
        auto message = framer.Take(data);
        conn->reader.Consume(had - data.size());  // the message stays in place until the next Peek
        if (!message) continue;
        if (IsCoreStatusAnswer(*message)) unanswered_ = 0;
        on_message_(*message);
        if (conn->debug_level > 1) log::Line(*message);
    }
    queue_.ReleaseWakes();
    log::Line("Error: Connection to the Asterisk Manager Interface (AMI) got closed");
    metrics::Process().AmiLinkDown();
    conn->reader_done = true;
    ::shutdown(conn->fd, SHUT_RDWR);
    if (std::size_t dropped = queue_.Discard(); dropped > 0)
        log::Printf("ActiveCalls: {} AMI actions were not sent before the connection closed", dropped);
    connected_ = false;
    queue_.Wake();
}

}  // namespace quodex::ami
