#pragma once
// A WebSocket client for tests (Beast's client), talking to 127.0.0.1. Every wait has a timeout,
// so a server that hangs fails the test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quodex::testing {

class WsClient {
  public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // The handshake on `target` with these request headers (Origin, Cookie, ...). Empty when
    // upgraded; otherwise the error, with the HTTP status of a refusal in `status`.
    std::string Connect(std::uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers,
                        int* status = nullptr);

    // The next message, or nothing when none comes within `timeout` or the connection ended.
    std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until a message contains `needle`; nothing when none does within `timeout`.
    std::optional<std::string> ReadUntil(const std::string& needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool Send(const std::string& text);
    // True when the server has closed the connection (or closes it within `timeout`); messages
    // that arrive before are skipped.
    bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool closed() const;
    void Close();

    // Shrinks the socket's receive buffer; call before Connect (for a client that stops reading).
    void SetReceiveBuffer(int bytes);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The value to send as Cookie after logging in through "/login"; empty on failure.
std::string PortalLogin(std::uint16_t port, const std::string& user, const std::string& password);

}  // namespace quodex::testing
