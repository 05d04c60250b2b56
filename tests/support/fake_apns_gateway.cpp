/*
 * Cuts command-1 frames out of the byte stream of a TLS connection, records them and plays back
 * scripted replies. Each connection has its own receive buffer, while the recorded frames and the
 * reply script are shared by all connections and the test, so both are accessed under one mutex.
 * Recording a frame wakes any test waiting for a frame count. The script is a single queue across
 * connections, so a test should set it before its client sends.
 */
#include "support/fake_apns_gateway.hpp"

#include <array>
#include <optional>

#include "support/throwaway_ca.hpp"

namespace quodex::testing {
namespace {

std::uint32_t Be32(const std::uint8_t* p) {
    // Each byte is widened before its shift, so a first byte of 0x80 or more does not overflow a
    // signed int. Bytes 00 00 01 02 give 258.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::size_t Be16(const std::uint8_t* p) {
    return std::size_t{p[0]} << 8 | p[1];
}

// Takes one whole frame off the front of `buf`. A buffer that does not start with command 1 is
// taken whole, as a frame of that command, since nothing after it can be framed reliably.
std::optional<ApnsFrame> TakeFrame(std::vector<std::uint8_t>& buf) {
    if (buf.empty()) return std::nullopt;
    ApnsFrame f;
    if (buf[0] != 1) {
        f.command = buf[0];
        f.raw = std::move(buf);
        buf.clear();
        return f;
    }
    // Command (1), identifier (4), expiry (4) and token length (2) take 11 bytes. Returning
    // nullopt leaves `buf` untouched, so the caller can append more and try again.
    if (buf.size() < 11) return std::nullopt;
    std::size_t n = Be16(&buf[9]);
    // The 13 adds the two-byte payload length behind the token. With n = 32 that length sits at
    // offset 43 and the payload starts at 45; m = 20 makes a 65-byte frame.
    if (buf.size() < 13 + n) return std::nullopt;
    std::size_t m = Be16(&buf[11 + n]);
    if (buf.size() < 13 + n + m) return std::nullopt;
    f.command = 1;
    f.identifier = Be32(&buf[1]);
    f.expiry = Be32(&buf[5]);
    f.token.assign(buf.begin() + 11, buf.begin() + 11 + static_cast<std::ptrdiff_t>(n));
    f.payload.assign(buf.begin() + 13 + static_cast<std::ptrdiff_t>(n),
                     buf.begin() + 13 + static_cast<std::ptrdiff_t>(n + m));
    f.raw.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(13 + n + m));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(13 + n + m));
    return f;
}

}  // namespace

FakeApnsGateway::FakeApnsGateway(const PemPair& server_cert, const std::filesystem::path& client_ca_file)
    : server_({server_cert.cert_file, server_cert.key_file, client_ca_file},
              [this](TlsServerConnection& conn) { Serve(conn); }) {}

FakeApnsGateway::FakeApnsGateway(const ThrowawayCa& ca) : FakeApnsGateway(ca.server(), ca.ca().cert_file) {}

FakeApnsGateway::~FakeApnsGateway() {
    Stop();
}

void FakeApnsGateway::Start() {
    server_.Start();
}
void FakeApnsGateway::Stop() {
    server_.Stop();
}

std::string FakeApnsGateway::endpoint() const {
    return "127.0.0.1:" + std::to_string(port());
}

void FakeApnsGateway::SetReplies(std::vector<GatewayReply> replies) {
    std::lock_guard lock(mu_);
    replies_.assign(replies.begin(), replies.end());
}

std::vector<ApnsFrame> FakeApnsGateway::frames() const {
    std::lock_guard lock(mu_);
    return frames_;
}

bool FakeApnsGateway::WaitForFrames(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Frames recorded before the call count too, since `frames_` is never emptied.
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

GatewayReply FakeApnsGateway::NextReply() {
    std::lock_guard lock(mu_);
    if (replies_.empty()) return GatewayReply::Silent();
    GatewayReply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
}

void FakeApnsGateway::Serve(TlsServerConnection& conn) {
    std::vector<std::uint8_t> buf;
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
        // Drains every whole frame before reading again, as one read may deliver several and the
        // client may send nothing more.
        while (std::optional<ApnsFrame> frame = TakeFrame(buf)) {
            frame->connection = conn.number();
            std::uint32_t id = frame->identifier;
            bool garbage = frame->command != 1;
            {
                std::lock_guard lock(mu_);
                frames_.push_back(std::move(*frame));
            }
            cv_.notify_all();
            // Such a frame is recorded but uses up no scripted reply.
            if (garbage) return;
            GatewayReply reply = NextReply();
            switch (reply.kind) {
                case GatewayReply::Kind::kSilent:
                    break;
                case GatewayReply::Kind::kStatus: {
                    // The identifier goes out big-endian: status 8 for identifier 258 gives 08 08
                    // 00 00 01 02. The brace list keeps the zero bytes, which a C string would end
                    // at.
                    std::string bytes = {'\x08',
                                         static_cast<char>(reply.status),
                                         static_cast<char>(id >> 24),
                                         static_cast<char>(id >> 16),
                                         static_cast<char>(id >> 8),
                                         static_cast<char>(id)};
                    conn.Write(bytes);
                    // Frames still in `buf` behind the rejected one are dropped unrecorded.
                    return;
                }
                case GatewayReply::Kind::kClose:
                    return;
                case GatewayReply::Kind::kRaw:
                    conn.Write(reply.raw);
                    break;
            }
        }
        std::size_t n = conn.Read(chunk.data(), chunk.size());
        if (n == 0) return;
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

}  // namespace quodex::testing
