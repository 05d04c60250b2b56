#pragma once
// A stand-in for Apple's binary push gateway: TLS on 127.0.0.1 with client certificates required,
// reading command-1 notification frames. It records every frame and answers each as the test
// scripted it: silence (acceptance), an error reply followed by a close, a close without reply,
// or arbitrary bytes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/throwaway_ca.hpp"
#include "support/tls_test_server.hpp"

namespace quodex::testing {

struct ApnsFrame {
    std::vector<std::uint8_t> raw;  // the frame as received
    std::uint8_t command = 0;
    std::uint32_t identifier = 0;
    std::uint32_t expiry = 0;
    std::vector<std::uint8_t> token;
    std::string payload;
    int connection = 0;  // the accepted connection that carried it, from 1
};

struct GatewayReply {
    enum class Kind { kSilent, kStatus, kClose, kRaw };
    Kind kind = Kind::kSilent;
    std::uint8_t status = 0;
    std::string raw;

    static GatewayReply Silent() { return {}; }
    // The six-byte error reply (8, status, the frame's identifier), then the connection closes.
    static GatewayReply Status(std::uint8_t status) { return {Kind::kStatus, status, {}}; }
    static GatewayReply Close() { return {Kind::kClose, 0, {}}; }
    // These bytes, and the connection stays open.
    static GatewayReply Raw(std::string bytes) { return {Kind::kRaw, 0, std::move(bytes)}; }
};

class FakeApnsGateway {
  public:
    // Presents `server_cert`; clients need a certificate signed by `client_ca_file`.
    FakeApnsGateway(const PemPair& server_cert, const std::filesystem::path& client_ca_file);
    // The CA's "localhost" certificate, clients signed by the CA.
    explicit FakeApnsGateway(const ThrowawayCa& ca);
    ~FakeApnsGateway();
    FakeApnsGateway(const FakeApnsGateway&) = delete;
    FakeApnsGateway& operator=(const FakeApnsGateway&) = delete;

    void Start();
    void Stop();
    std::uint16_t port() const { return server_.port(); }
    // "127.0.0.1:<port>"
    std::string endpoint() const;

    // One reply per frame, in the order frames arrive; frames after the list get silence.
    void SetReplies(std::vector<GatewayReply> replies);

    std::vector<ApnsFrame> frames() const;
    bool WaitForFrames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // TCP connections accepted, whether or not their handshake succeeded.
    int connection_count() const { return server_.accepted_count(); }
    // Connections whose TLS handshake succeeded.
    int session_count() const { return server_.handshake_count(); }
    // Ends every open connection from the gateway's side.
    void CloseConnections() { server_.CloseConnections(); }

  private:
    void Serve(TlsServerConnection& conn);
    GatewayReply NextReply();

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<ApnsFrame> frames_;
    std::deque<GatewayReply> replies_;
    TlsTestServer server_;
};

}  // namespace quodex::testing
