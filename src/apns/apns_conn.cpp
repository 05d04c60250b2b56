/*
 * Sends push notifications over one TLS connection, which the first send opens and later sends
 * reuse. A send checks its input, then under the mutex connects if needed, writes one binary frame
 * and waits up to the read timeout for an error reply. An error in that locked part closes the
 * connection, and the next send opens a new one; nothing is resent here.
 */
#include "apns/apns_conn.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

#include "apns/apns_frame.hpp"
#include "tls/tls_client.hpp"

namespace quodex::apns {
namespace {

constexpr std::size_t kReplySize = 6;

Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text) {
    if (text.size() % 2 != 0) return Error::New("(SendPayloadString) odd length hex string");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // Names the first bad digit of the pair: for "0g" the high half is fine, so the
            // message shows 'g' at offset 1.
            std::size_t at = hi < 0 ? i : i + 1;
            // The unsigned cast is required by isprint, for which a negative char is undefined.
            auto c = static_cast<unsigned char>(text[at]);
            std::string shown =
                std::isprint(c) ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("0x{:02x}", c);
            return Error::New(
                fmt::format("(SendPayloadString) invalid byte {} at offset {} of the hex token", shown, at));
        }
        // For "a3" this is 10 << 4 | 3, which is 163; the shift binds tighter than the or.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// The gateway's verdict in an error reply; only the status byte matters.
Error statusError(std::span<const std::uint8_t> reply) {
    // Reads index 1, so the caller must pass at least two bytes. Status 0 gives an empty Error,
    // which callers take as success.
    switch (reply[1]) {
        case 0:
            return {};
        case 1:
            return Error::New("Processing Errors");
        case 2:
            return Error::New("Missing Device Token");
        case 3:
            return Error::New("Missing Topic");
        case 4:
            return Error::New("Missing Payload");
        case 5:
            return Error::New("Invalid Token Size");
        case 6:
            return Error::New("Invalid Topic Size");
        case 7:
            return Error::New("Invalid Payload Size");
        case 8:
            return Error::New("Invalid Token");
        case 255:
            return Error::New("None (Unknown)");
        default:
            break;
    }
    std::string hex;
    // Shows just the bytes received: 08 09 00 00 00 07 becomes "080900000007".
    for (std::uint8_t b : reply) hex += fmt::format("{:02x}", b);
    return Error::New(fmt::format("Unknown error code {} ", hex));
}

}  // namespace

// Opens no connection. Of the options only the endpoint and the timeouts are kept; the certificate
// and key have already gone into the TLS context.
ApnsConn::ApnsConn(ApnsOptions options, std::shared_ptr<const tls::ClientContext> tls_cfg)
    : tls_cfg_(std::move(tls_cfg)),
      endpoint_(std::move(options.endpoint)),
      ReadTimeout_(options.read_timeout),
      connect_timeout_(options.connect_timeout),
      write_timeout_(options.write_timeout) {}

ApnsConn::~ApnsConn() = default;

Result<std::unique_ptr<ApnsConn>> ApnsConn::NewClient(ApnsOptions options) {
    if (options.cert_pem.empty() && options.key_pem.empty()) {
        return Error::New("(NewClient) no client certificate and key given");
    }
    auto tls_cfg = tls::ClientContext::New(options.cert_pem, options.key_pem, options.ca_file);
    if (!tls_cfg.ok()) return tls_cfg.err.Wrap("NewClient");
    return std::unique_ptr<ApnsConn>(new ApnsConn(std::move(options), std::move(tls_cfg.value)));
}

// Waits for a send in progress, which holds the same mutex throughout.
std::uint32_t ApnsConn::transactionId() const {
    std::lock_guard lock(mu_);
    return transactionId_;
}

bool ApnsConn::connected() const {
    std::lock_guard lock(mu_);
    return connected_;
}

Error ApnsConn::SendPayloadString(std::string_view token_hex, std::string_view payload,
                                  std::chrono::seconds expiry) {
    auto token = DecodeHex(token_hex);
    if (!token.ok()) return token.err;
    return SendPayload(token.value, payload, expiry);
}

Error ApnsConn::SendPayload(std::span<const std::uint8_t> token, std::string_view payload,
                            std::chrono::seconds expiry) {
    // Checked before locking, so an oversized payload neither waits for another send nor costs the
    // open connection; a payload of exactly the maximum passes.
    if (payload.size() > MAX_PAYLOAD_SIZE) return Error::New("The payload exceeds maximum allowed");
    // Held for the whole exchange, so that a reply read here cannot belong to another thread's
    // frame sent in between.
    std::lock_guard lock(mu_);
    Error err = sendLocked(token, payload, expiry);
    // The gateway closes its end after an error reply, so the connection cannot be used again. A
    // frame that could not be built drops it as well.
    if (err) shutdown();
    return err;
}

Error ApnsConn::sendLocked(std::span<const std::uint8_t> token, std::string_view payload,
                           std::chrono::seconds expiry) {
    if (Error err = connect()) return err;
    // Counts on across reconnects; a failed connect uses up no number, a failed frame or write
    // does.
    ++transactionId_;  // unsigned: wraps at 2^32
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The frame carries an absolute time in Unix seconds: 1700000000 now plus an expiry of 3600
    // gives 1700003600.
    auto expires = static_cast<std::uint32_t>((now + expiry).count());
    auto frame = createCommandOnePacket(transactionId_, expires, token, payload);
    if (!frame.ok()) return frame.err;
    if (Error err = tlsconn_->Write(frame.value, tls::Clock::now() + write_timeout_)) {
        return err.Wrap("SendPayload");
    }
    std::array<std::uint8_t, kReplySize> reply{};
    tls::ReadOutcome got = tlsconn_->ReadSome(reply, tls::Clock::now() + ReadTimeout_);
    // The gateway answers only when it rejects something, so silence counts as success. An
    // accepted notification therefore normally takes the full read timeout, with other senders
    // waiting on the mutex.
    if (got.timed_out) return {};
    if (got.err) return got.err.Wrap("SendPayload");
    if (got.bytes < 2) return {};
    return statusError(std::span(reply.data(), got.bytes));
}

Error ApnsConn::connect() {
    if (connected_) return {};
    if (tlsconn_) shutdown();
    auto host_port = tls::SplitHostPort(endpoint_);
    if (!host_port.ok()) return host_port.err.Wrap("connect");
    auto conn = tls::Connection::Open(*tls_cfg_, host_port.value.first, host_port.value.second,
                                      tls::Clock::now() + connect_timeout_);
    if (!conn.ok()) return conn.err.Wrap("connect");
    tlsconn_ = std::move(conn.value);
    connected_ = true;
    return {};
}

// Expects mu_ held, except that a repeated call finds no connection and changes nothing.
void ApnsConn::shutdown() {
    if (tlsconn_) {
        tlsconn_->Close();
        tlsconn_.reset();
    }
    connected_ = false;
}

}  // namespace quodex::apns
