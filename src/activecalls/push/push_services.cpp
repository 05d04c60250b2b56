/*
 * Reads the push settings and connects the two push services to them. The constructor sets up each
 * service on its own and stores either a usable client or the reason there is none, so a missing
 * setup does not stop the other service or the process. SendApple and SendGoogle return that
 * stored reason when there is no client, and both report every outcome through Count.
 */
#include "activecalls/push/push_services.hpp"

#include "activecalls/push/gcm_sender.hpp"
#include "apns/apns_conn.hpp"
#include "configs/config_file.hpp"
#include "metrics/metrics.hpp"
#include "util/read_file.hpp"

namespace quodex::push {
namespace {

constexpr std::string_view kSection = "Push";

// A missing, unreadable or empty entry leaves the value already in the settings, so defaults
// survive.
void Take(const configs::ConfigFile& file, std::string_view key, std::string& into) {
    if (auto v = file.String(kSection, key); v.ok() && !v.value.empty()) into = v.value;
}

Result<std::unique_ptr<apns::ApnsConn>> MakeApple(const PushSettings& s) {
    if (s.ApnsHost.empty() || s.ApnsCertFile.empty() || s.ApnsKeyFile.empty())
        return Error::New("Apple push is not configured (Push: ApnsHost, ApnsCertFile, ApnsKeyFile)");
    // The PEM files are read once, here, so changing them on disk has no effect on an existing
    // client.
    auto cert = util::ReadFileText(s.ApnsCertFile);
    if (!cert.ok()) return cert.err;
    auto key = util::ReadFileText(s.ApnsKeyFile);
    if (!key.ok()) return key.err;
    apns::ApnsOptions options;
    options.endpoint = s.ApnsHost + ":" + s.ApnsPort;
    options.cert_pem = std::move(cert.value);
    options.key_pem = std::move(key.value);
    options.ca_file = s.PushCAFile;
    return apns::ApnsConn::NewClient(std::move(options));
}

}  // namespace

PushSettings ReadPushSettings(const configs::ConfigFile& file) {
    PushSettings s;
    Take(file, "ApnsHost", s.ApnsHost);
    Take(file, "ApnsPort", s.ApnsPort);
    Take(file, "ApnsCertFile", s.ApnsCertFile);
    Take(file, "ApnsKeyFile", s.ApnsKeyFile);
    Take(file, "GcmUrl", s.GcmUrl);
    Take(file, "GcmApiKey", s.GcmApiKey);
    Take(file, "PushCAFile", s.PushCAFile);
    return s;
}

PushServices::PushServices(const PushSettings& settings) {
    auto apple = MakeApple(settings);
    if (apple.ok()) {
        apple_ = std::move(apple.value);
    } else {
        apple_error_ = apple.err;
    }
    if (settings.GcmUrl.empty() || settings.GcmApiKey.empty()) {
        google_error_ = Error::New("GCM push is not configured (Push: GcmUrl, GcmApiKey)");
        return;
    }
    google_ =
        std::make_unique<GcmSender>(GcmOptions{settings.GcmUrl, settings.GcmApiKey, settings.PushCAFile});
    // The sender keeps its setup error instead of throwing. The error is copied before reset,
    // since config_error() refers into the sender; afterwards a null google_ is the only sign
    // SendGoogle has to check.
    if (google_->config_error()) {
        google_error_ = google_->config_error();
        google_.reset();
    }
}

PushServices::~PushServices() = default;

Error PushServices::SendApple(const std::string& token_hex, const std::string& payload,
                              std::chrono::seconds expiry) {
    // Sending without a client also counts as a failure, so a service that is not configured shows
    // up in metrics and log.
    Error err = apple_ ? apple_->SendPayloadString(token_hex, payload, expiry) : apple_error_;
    Count("apple", err, apple_failures_log_);
    return err;
}

Error PushServices::SendGoogle(const std::string& token, const std::string& payload) {
    Error err = google_ ? google_->Send(token, payload).err : google_error_;
    Count("google", err, google_failures_log_);
    return err;
}

// Successes and failures both reach the metrics, but only failures are logged. Each service passes
// its own throttle, so repeated errors of one do not use up the other's.
void PushServices::Count(std::string_view service, const Error& err, log::Throttle& failures_log) {
    metrics::Process().PushNotification(service, err);
    if (err) failures_log.Write(log::Severity::kError, fmt::format("Push ({}): {}", service, err.text()));
}

}  // namespace quodex::push
