#pragma once
// A stand-in for the GCM HTTP service: HTTPS on 127.0.0.1 that records every request and answers
// with the status and body the test set (or, when told to, never answers).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/throwaway_ca.hpp"
#include "support/tls_test_server.hpp"

namespace quodex::testing {

struct GcmRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    // The value of the first header named `name` (any case); "" when there is none.
    std::string header(std::string_view name) const;
};

class FakeGcmEndpoint {
  public:
    explicit FakeGcmEndpoint(const PemPair& server_cert);
    // The CA's "localhost" certificate.
    explicit FakeGcmEndpoint(const ThrowawayCa& ca);
    ~FakeGcmEndpoint();
    FakeGcmEndpoint(const FakeGcmEndpoint&) = delete;
    FakeGcmEndpoint& operator=(const FakeGcmEndpoint&) = delete;

    void Start();
    void Stop();
    std::uint16_t port() const { return server_.port(); }
    // "https://<host>:<port><path>"
    std::string url(std::string_view path = "/gcm/send", std::string_view host = "127.0.0.1") const;

    // Default: 200 with a reply that reports one success. `with_length` false sends no
    // Content-Length, so that the reply ends with the connection.
    void SetReply(int status, std::string body, bool with_length = true);
    // Requests are read and recorded, but never answered until the endpoint stops.
    void SetSilent(bool silent);

    std::vector<GcmRequest> requests() const;
    bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int connection_count() const { return server_.accepted_count(); }

  private:
    void Serve(TlsServerConnection& conn);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<GcmRequest> requests_;
    int status_ = 200;
    std::string body_ =
        R"({"multicast_id":1,"success":1,"failure":0,"canonical_ids":0,"results":[{"message_id":"0:1"}]})";
    bool with_length_ = true;
    bool silent_ = false;
    TlsTestServer server_;
};

}  // namespace quodex::testing
