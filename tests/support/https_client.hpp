#pragma once
// TLS clients for tests, talking to 127.0.0.1 with OpenSSL through Asio: one request over HTTPS,
// a WebSocket over TLS, and a bare handshake that reports what the server presented. Every wait
// has a timeout, so a server that hangs fails the test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/http_client.hpp"

namespace quodex::testing {

struct TlsClientOptions {
    std::string ca_file;      // the only root trusted
    bool check_name = true;   // the certificate must name "localhost"
    int max_version = 0;      // e.g. TLS1_1_VERSION: offer nothing newer; 0: no limit
};

struct TlsHandshake {
    std::string error;           // empty: the handshake succeeded
    std::string version;         // "TLSv1.3" ...
    std::string serial;          // of the server's certificate, hexadecimal
};

TlsHandshake ProbeTls(std::uint16_t port, const TlsClientOptions& options);

// One request on a new TLS connection.
HttpReply HttpsGet(std::uint16_t port, const std::string& target, const TlsClientOptions& options,
                   const HttpHeaders& headers = {}, const std::string& method = "GET",
                   const std::string& body = "");

class WssClient {
  public:
    WssClient();
    ~WssClient();
    WssClient(const WssClient&) = delete;
    WssClient& operator=(const WssClient&) = delete;

    // TLS and WebSocket handshakes on `target`; empty when upgraded, otherwise the error.
    std::string Connect(std::uint16_t port, const std::string& target, const HttpHeaders& headers,
                        const TlsClientOptions& options);
    // Reads until a message contains `needle`; nothing when none does within `timeout`.
    std::optional<std::string> ReadUntil(const std::string& needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool Send(const std::string& text);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quodex::testing
