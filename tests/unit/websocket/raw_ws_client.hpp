#pragma once
// A WebSocket client at the level of frames, for tests that look at what goes over the wire: how
// a message is framed, RSV1, close codes, and frames no well-behaved client would send. Blocking
// sockets with a deadline on every wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/beast/zlib/error.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quodex::testing {

struct WireFrame {
    bool fin = false;
    bool rsv1 = false;
    int opcode = -1;
    std::string payload;
    std::size_t header_size = 0;
};

class RawWsClient {
  public:
    RawWsClient() = default;
    ~RawWsClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // Call before Connect, for a client that stops reading.
    void SetReceiveBuffer(int bytes) { rcvbuf_ = bytes; }

    // The upgrade; true on "101". `extra` is added to the request's headers as it is.
    bool Connect(std::uint16_t port, const std::string& target, const std::string& extra) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        SendRaw("GET " + target +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                extra + "\r\n");
        for (;;) {
            if (auto end = in_.find("\r\n\r\n"); end != std::string::npos) {
                head_ = in_.substr(0, end + 4);
                in_.erase(0, end + 4);
                break;
            }
            if (!Fill(std::chrono::seconds(5))) return false;
        }
        return head_.starts_with("HTTP/1.1 101") &&
               head_.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n") != std::string::npos;
    }

    // The upgrade's answer, headers and all.
    const std::string& head() const { return head_; }

    void SendRaw(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // A masked frame (as clients must send them) with `first` as its first byte (FIN, RSV, opcode).
    static std::string Frame(std::uint8_t first, std::string_view payload, bool masked = true) {
        std::string f;
        f.push_back(static_cast<char>(first));
        const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
        if (payload.size() < 126) {
            f.push_back(static_cast<char>(mask_bit | payload.size()));
        } else if (payload.size() <= 0xFFFF) {
            f.push_back(static_cast<char>(mask_bit | 126));
            f.push_back(static_cast<char>(payload.size() >> 8));
            f.push_back(static_cast<char>(payload.size() & 0xFF));
        } else {
            f.push_back(static_cast<char>(mask_bit | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
        }
        const char key[4] = {'\x37', '\xfa', '\x21', '\x3d'};
        if (masked) f.append(key, 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            f.push_back(masked ? payload[i] ^ key[i & 3] : payload[i]);
        return f;
    }

    void SendText(std::string_view text) { SendRaw(Frame(0x81, text)); }

    // The next frame; nothing when none comes in time or the connection ended.
    std::optional<WireFrame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto f = Parse()) return f;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Fill(left)) return std::nullopt;
        }
    }

    // The next frame that is not a ping (pings are answered).
    std::optional<WireFrame> ReadData(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        for (;;) {
            auto f = ReadFrame(timeout);
            if (!f || f->opcode != 0x9) return f;
            SendRaw(Frame(0x8A, f->payload));
        }
    }

    // True when the server ends the connection within `timeout`; frames before are skipped.
    bool WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            in_.clear();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (!Fill(left)) return eof_;
        }
    }

    bool ended() const { return eof_; }

  private:
    // Reads what is there; false on timeout or at the end of the stream.
    bool Fill(std::chrono::milliseconds timeout) {
        if (eof_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    std::optional<WireFrame> Parse() {
        if (in_.size() < 2) return std::nullopt;
        const auto* u = reinterpret_cast<const unsigned char*>(in_.data());
        WireFrame f;
        f.fin = u[0] & 0x80;
        f.rsv1 = u[0] & 0x40;
        f.opcode = u[0] & 0x0F;
        std::uint64_t len = u[1] & 0x7F;
        std::size_t header = 2;
        if (len == 126) {
            if (in_.size() < 4) return std::nullopt;
            len = (std::uint64_t{u[2]} << 8) | u[3];
            header = 4;
        } else if (len == 127) {
            if (in_.size() < 10) return std::nullopt;
            len = 0;
            for (int i = 2; i < 10; ++i) len = (len << 8) | u[i];
            header = 10;
        }
        if (u[1] & 0x80) return std::nullopt;  // a server never masks: left unparsed, so the test fails
        if (in_.size() < header + len) return std::nullopt;
        f.header_size = header;
        f.payload = in_.substr(header, static_cast<std::size_t>(len));
        in_.erase(0, header + static_cast<std::size_t>(len));
        return f;
    }

    int fd_ = -1;
    int rcvbuf_ = 0;
    bool eof_ = false;
    std::string in_;
    std::string head_;
};

// Beast's own inflater (not the server's), on a message compressed as permessage-deflate sends it.
inline std::optional<std::string> InflateMessage(std::string_view compressed) {
    namespace zlib = boost::beast::zlib;
    zlib::inflate_stream zi;
    zi.reset(15);
    std::string in(compressed);
    in.append("\x00\x00\xff\xff", 4);
    std::string out(in.size() * 20 + 1024, '\0');
    zlib::z_params zs{};
    zs.next_in = in.data();
    zs.avail_in = in.size();
    zs.next_out = out.data();
    zs.avail_out = out.size();
    boost::beast::error_code ec;
    zi.write(zs, zlib::Flush::sync, ec);
    if (ec && ec != zlib::error::need_buffers && ec != zlib::error::end_of_stream) return std::nullopt;
    if (zs.avail_in != 0) return std::nullopt;
    out.resize(out.size() - zs.avail_out);
    return out;
}

// A client's compressor: with `keep_context` later messages may refer back to earlier ones.
class ClientDeflater {
  public:
    explicit ClientDeflater(bool keep_context) : keep_(keep_context) {
        zo_.reset(6, 15, 8, boost::beast::zlib::Strategy::normal);
    }
    std::string Compress(std::string_view text) {
        namespace zlib = boost::beast::zlib;
        if (!keep_) zo_.reset();
        std::string out(zo_.upper_bound(text.size()) + 64, '\0');
        zlib::z_params zs{};
        zs.next_in = text.data();
        zs.avail_in = text.size();
        zs.next_out = out.data();
        zs.avail_out = out.size();
        boost::beast::error_code ec;
        zo_.write(zs, zlib::Flush::sync, ec);
        out.resize(out.size() - zs.avail_out);
        if (out.size() >= 4) out.resize(out.size() - 4);  // the 00 00 FF FF of the sync flush
        return out;
    }

  private:
    bool keep_;
    boost::beast::zlib::deflate_stream zo_;
};

}  // namespace quodex::testing
