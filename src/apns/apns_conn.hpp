#pragma once
// The client of Apple's binary push gateway: one TLS connection with the push service's client
// certificate, kept open between notifications and dropped after any failure so that the next
// notification reconnects. Sends block (connect, write, and a short wait for an error reply), so
// they belong on a worker thread; concurrent senders are served one after another.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quodex::tls {
class ClientContext;
class Connection;
}  // namespace quodex::tls

namespace quodex::apns {

struct ApnsOptions {
    std::string endpoint;  // "host:port" of the gateway
    std::string cert_pem;  // the client certificate, optionally followed by intermediates
    std::string key_pem;
    std::string ca_file;  // PEM file of trusted roots; empty: the system's trusted roots
    // The gateway answers only failures, so silence for this long counts as acceptance.
    std::chrono::milliseconds read_timeout{150};
    std::chrono::milliseconds connect_timeout{10000};  // TCP connect and TLS handshake together
    std::chrono::milliseconds write_timeout{10000};
};

class ApnsConn {
  public:
    static constexpr std::size_t MAX_PAYLOAD_SIZE = 256;

    // Parses the certificate and key; does not connect.
    static Result<std::unique_ptr<ApnsConn>> NewClient(ApnsOptions options);
    ~ApnsConn();
    ApnsConn(const ApnsConn&) = delete;
    ApnsConn& operator=(const ApnsConn&) = delete;

    // `token_hex` is the device token as hexadecimal text.
    Error SendPayloadString(std::string_view token_hex, std::string_view payload,
                            std::chrono::seconds expiry);
    Error SendPayload(std::span<const std::uint8_t> token, std::string_view payload,
                      std::chrono::seconds expiry);

    // The identifier of the last notification framed (0 before the first).
    std::uint32_t transactionId() const;
    bool connected() const;

  private:
    ApnsConn(ApnsOptions options, std::shared_ptr<const tls::ClientContext> tls_cfg);
    Error connect();
    void shutdown();
    Error sendLocked(std::span<const std::uint8_t> token, std::string_view payload,
                     std::chrono::seconds expiry);

    std::unique_ptr<tls::Connection> tlsconn_;
    std::shared_ptr<const tls::ClientContext> tls_cfg_;
    std::string endpoint_;
    std::chrono::milliseconds ReadTimeout_;
    std::chrono::milliseconds connect_timeout_;
    std::chrono::milliseconds write_timeout_;
    // Held from connect to the end of the reply wait, so that a reply is never read by the
    // sender of another notification.
    mutable std::mutex mu_;
    std::uint32_t transactionId_ = 0;
    bool connected_ = false;
};

}  // namespace quodex::apns
