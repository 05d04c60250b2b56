#pragma once
// A blocking AMI client for the simulator's tests: it reads what the exchange sends byte-exactly and
// never waits longer than its receive timeout, so a missing answer fails a test instead of hanging it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace amisim::testing {

inline constexpr std::string_view kServerLogin =
    "Action: Login\r\nActionID: LOGIN\r\nUsername: admin\r\nSecret: secret\r\nEvents: "
    "system,call,log,verbose,agent,command,user,config,dtmf,reporting,originate,cdr,agi,cc,aoc,test,"
    "message,security\r\n\r\n";
// A login that takes every class, as a tool watching the whole exchange would.
inline constexpr std::string_view kWatcherLogin =
    "Action: Login\r\nActionID: LOGIN\r\nUsername: admin\r\nSecret: secret\r\nEvents: on\r\n\r\n";

class AmiClient {
  public:
    explicit AmiClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~AmiClient() { ::close(fd_); }
    AmiClient(const AmiClient&) = delete;
    AmiClient& operator=(const AmiClient&) = delete;

    bool connected() const { return connected_; }
    // True once the peer closed the connection (seen by a read).
    bool eof() const { return eof_; }

    bool Write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One line with its ending; empty on end of stream or timeout.
    std::string ReadLine() {
        while (buffer_.find('\n') == std::string::npos) {
            if (!Fill()) return {};
        }
        auto end = buffer_.find('\n') + 1;
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end);
        return line;
    }

    // Lines up to and including the line "\r\n"; empty when the stream ends first.
    std::string ReadMessage() {
        std::string message;
        while (true) {
            auto line = ReadLine();
            if (line.empty()) return {};
            message += line;
            if (line == "\r\n") return message;
        }
    }

    // Exactly `n` bytes, or fewer when the stream ends or times out first.
    std::string ReadBytes(std::size_t n) {
        while (buffer_.size() < n && Fill()) {
        }
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, out.size());
        return out;
    }

    // The bytes of one receive call (after what is already buffered).
    std::string ReadSome() {
        if (buffer_.empty()) Fill();
        return std::exchange(buffer_, {});
    }

    // Everything until the peer closes; stops at the timeout as well (then eof() stays false).
    std::string ReadToEof() {
        while (Fill()) {
        }
        return std::exchange(buffer_, {});
    }

    // Logs in with the login text the server sends and reads the answer, plus FullyBooted when
    // the login succeeded. Returns the answer.
    std::string LogIn(std::string_view login = kServerLogin) {
        Write(login);
        auto answer = ReadMessage();
        if (answer.find("Authentication accepted") != std::string::npos) ReadMessage();
        return answer;
    }

    // Reads the greeting line; the tests that care about greetings read it themselves.
    std::string Greeting() { return ReadLine(); }

  private:
    bool Fill() {
        char buf[4096];
        ssize_t n;
        do {
            n = ::recv(fd_, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n == 0) eof_ = true;
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffer_;
};

}  // namespace amisim::testing
