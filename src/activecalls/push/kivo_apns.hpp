#pragma once
// The mobile device registry: push tokens of apps that are not connected, by token, and the
// incoming-call notifications sent to them. Notifications go out on a worker pool because the
// caller of Send holds the call model's lock and the push services answer slowly.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "activecalls/clients/mobile_devices.hpp"
#include "activecalls/push/kivo_apn.hpp"
#include "activecalls/updates/ticker.hpp"
#include "configs/user_data.hpp"
#include "util/error.hpp"

namespace quodex::ami {
class UpdateSink;
}

namespace quodex::push {

// Hands one notification to Apple's gateway; it is dropped `expiry` after sending when the phone
// cannot be reached.
using AppleSend = std::function<Error(const std::string& token_hex, const std::string& payload,
                                      std::chrono::seconds expiry)>;
// Hands one notification to the GCM service.
using GoogleSend = std::function<Error(const std::string& token, const std::string& payload)>;
// Runs a job on a pool where it may block.
using Runner = std::function<void(std::function<void()>)>;

struct KivoAPNSParts {
    AppleSend apple;
    GoogleSend google;
    Runner run;
    ami::UpdateSink* updates = nullptr;  // debug and error updates; null: nobody listens
    std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

class KivoAPNS final : public clients::MobileDevices {
  public:
    // A registration not renewed for longer than this is dropped.
    static constexpr std::chrono::hours kLifetime{48};
    static constexpr std::chrono::hours kSweepInterval{1};
    // Apple drops a notification it could not deliver within this time: a late one would ring for
    // a call that has long been answered elsewhere.
    static constexpr std::chrono::seconds kAppleExpiry{3};

    // `apple`, `google` and `run` are required. Jobs handed to `run` refer to the registry: the
    // pool must have finished them (or been destroyed) before the registry is.
    explicit KivoAPNS(KivoAPNSParts parts);

    // Registers `token`, or renews its registration: badge back to 0, the time to now, and the
    // user, extension and vendor replaced.
    void New(std::string_view token, const configs::UserData& user, clients::DeviceVendor vendor) override;
    // Removing a token that is not registered is no error; an empty token is one.
    Error Delete(std::string_view token) override;

    // The live record: New and the notification jobs change it under the registry lock, so read
    // its fields only while neither runs.
    Result<std::shared_ptr<KivoAPN>> Find(std::string_view token) const;
    std::vector<std::shared_ptr<KivoAPN>> iPhones(std::string_view extension) const;
    std::vector<std::shared_ptr<KivoAPN>> Androids(std::string_view extension) const;

    // Notifies every device of `called_ext`, iPhones first, one job each; does not wait for them.
    // Safe to call under the call model's lock.
    void Send(const std::string& called_ext, const std::string& caller, const std::string& call_id);

    // One notification, on the calling thread. Errors are also reported as error updates.
    Error SendApple(KivoAPN& device, const std::string& caller, const std::string& call_id);
    Error SendGoogle(KivoAPN& device, const std::string& caller, const std::string& call_id);

    // One sweep of the expiry task.
    void deleteOldiPhones();
    // Starts the expiry task: a sweep every `interval`, the first one `interval` from now. It runs
    // until the returned ticker is stopped or destroyed, which must happen before the registry is.
    std::unique_ptr<updates::Ticker> deleteOldiPhonesTimer(
        std::chrono::steady_clock::duration interval = kSweepInterval);

  private:
    using Deliver = std::function<Error(const std::string& token, const std::string& payload)>;

    // What both services share: the badge, the payload, the debug text and the error report.
    Error Notify(KivoAPN& device, const std::string& caller, const std::string& call_id,
                 const Deliver& deliver);
    std::vector<std::shared_ptr<KivoAPN>> ByVendor(std::string_view extension, clients::DeviceVendor v) const;

    KivoAPNSParts parts_;
    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<KivoAPN>, std::less<>> devices_;
};

}  // namespace quodex::push
