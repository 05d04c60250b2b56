#pragma once
// The two outgoing push channels, created once at start from section "Push" of the main
// configuration: the Apple gateway client (gateway host and port, the push service's client
// certificate and key) and the GCM sender (service URL and API key). A channel whose settings
// are missing or unusable is not created; every notification of that kind then fails with the
// reason, and nothing else is affected.
#include <chrono>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/log.hpp"

namespace quodex::configs {
class ConfigFile;
}
namespace quodex::apns {
class ApnsConn;
}

namespace quodex::push {

class GcmSender;

struct PushSettings {
    std::string ApnsHost;
    std::string ApnsPort = "2195";
    std::string ApnsCertFile;
    std::string ApnsKeyFile;
    std::string GcmUrl;
    std::string GcmApiKey;
    std::string PushCAFile;  // trusted roots of both services; empty: the system's
};

PushSettings ReadPushSettings(const configs::ConfigFile& file);

class PushServices {
  public:
    explicit PushServices(const PushSettings& settings);
    ~PushServices();
    PushServices(const PushServices&) = delete;
    PushServices& operator=(const PushServices&) = delete;

    // One notification through each channel; both block and may run on several threads at once.
    Error SendApple(const std::string& token_hex, const std::string& payload, std::chrono::seconds expiry);
    Error SendGoogle(const std::string& token, const std::string& payload);

    // Why a channel is not there; empty when it is.
    const Error& apple_error() const { return apple_error_; }
    const Error& google_error() const { return google_error_; }

  private:
    static void Count(std::string_view service, const Error& err, log::Throttle& failures_log);

    std::unique_ptr<apns::ApnsConn> apple_;
    std::unique_ptr<GcmSender> google_;
    Error apple_error_;
    Error google_error_;
    // A gateway that is down fails every notification; the log gets one line per interval.
    log::Throttle apple_failures_log_;
    log::Throttle google_failures_log_;
};

}  // namespace quodex::push
