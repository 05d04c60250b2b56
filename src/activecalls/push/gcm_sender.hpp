#pragma once
// Sends one notification to Android devices through the GCM HTTP service: one HTTPS POST per
// notification, one attempt. The API key travels only over verified TLS and is kept out of every
// error text. Send blocks, so it belongs on a worker thread; several threads may send at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quodex::tls {
class ClientContext;
}  // namespace quodex::tls

namespace quodex::push {

struct GcmOptions {
    std::string url;  // https://host[:port]/path of the service
    std::string api_key;
    std::string ca_file;                       // PEM file of trusted roots; empty: the system's trusted roots
    std::chrono::milliseconds timeout{10000};  // the whole exchange: connect, handshake, request, reply
};

struct GcmResult {
    std::string message_id;
    std::string registration_id;
    std::string error;
};

struct GcmReply {
    std::int64_t multicast_id = 0;
    int success = 0;
    int failure = 0;
    int canonical_ids = 0;
    std::vector<GcmResult> results;
};

class GcmSender {
  public:
    // A bad URL or trust file does not stop the process: every Send then fails with that error.
    explicit GcmSender(GcmOptions options);
    ~GcmSender();
    GcmSender(const GcmSender&) = delete;
    GcmSender& operator=(const GcmSender&) = delete;

    // Empty when the options were usable.
    const Error& config_error() const { return config_error_; }

    // Posts {"registration_ids":[token],"data":<payload_json as it is>}.
    Result<GcmReply> Send(std::string_view token, std::string_view payload_json) const;

  private:
    Result<GcmReply> exchange(const std::string& request) const;

    GcmOptions options_;
    std::string host_;  // to connect to and to verify the certificate against
    std::string port_;
    std::string host_header_;  // host[:port] as written in the URL
    std::string target_;       // path and query
    std::shared_ptr<const tls::ClientContext> tls_;
    Error config_error_;
};

}  // namespace quodex::push
