/*
 * Keeps the device records by token and sends each matching device a notification about an
 * incoming call. Send picks the devices under the registry lock and queues one job per device;
 * each job runs SendApple or SendGoogle, which both end in Notify. The lock mu_ guards the map and
 * the fields of the records, and it is released before jobs are queued or anything is delivered.
 * Records are shared pointers, so one removed by Delete or by the expiry sweep lives on while a
 * job still holds it.
 */
#include "activecalls/push/kivo_apns.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "activecalls/ami/event_targets.hpp"
#include "activecalls/push/push_payload.hpp"

namespace quodex::push {
namespace {

constexpr std::string_view kSound = "tone1.mp3";
constexpr std::string_view kDebugSeparator = "::::::::::::::::::::::::";

Error CheckToken(std::string_view token) {
    if (token.empty()) return Error::New("(APNS.Find) empty token");
    return {};
}

// The caller must hold mu_, shared at least, because this walks the whole map and reads record
// fields. Matches are appended in token order.
void AppendMatching(const std::map<std::string, std::shared_ptr<KivoAPN>, std::less<>>& devices,
                    std::string_view extension, clients::DeviceVendor vendor,
                    std::vector<std::shared_ptr<KivoAPN>>& out) {
    for (const auto& [token, device] : devices) {
        if (device->Extension == extension && device->vendor == static_cast<int>(vendor))
            out.push_back(device);
    }
}

}  // namespace

KivoAPNS::KivoAPNS(KivoAPNSParts parts) : parts_(std::move(parts)) {
    // An empty std::function would otherwise throw only when the first notification is sent,
    // possibly on a pool thread.
    if (!parts_.apple || !parts_.google || !parts_.run) {
        throw std::invalid_argument("KivoAPNS needs both senders and a runner");
    }
    if (!parts_.now) parts_.now = [] { return std::chrono::system_clock::now(); };
}

void KivoAPNS::New(std::string_view token, const configs::UserData& user, clients::DeviceVendor vendor) {
    std::unique_lock lock(mu_);
    auto it = devices_.find(token);
    // A renewal writes into the existing record instead of replacing it, so pointers handed out
    // earlier see the new values. The lookup works on the string_view; a string key is built only
    // for a new token.
    if (it == devices_.end()) it = devices_.emplace(std::string(token), std::make_shared<KivoAPN>()).first;
    KivoAPN& d = *it->second;
    d.Userdata = user;
    d.Extension = user.Extension;
    d.token = std::string(token);
    d.sound = std::string(kSound);
    d.lastUpdate = parts_.now();
    d.badge = 0;
    d.vendor = static_cast<int>(vendor);
}

Error KivoAPNS::Delete(std::string_view token) {
    if (Error err = CheckToken(token)) return err;
    std::unique_lock lock(mu_);
    // Only the map's reference is dropped here.
    if (auto it = devices_.find(token); it != devices_.end()) devices_.erase(it);
    return {};
}

Result<std::shared_ptr<KivoAPN>> KivoAPNS::Find(std::string_view token) const {
    if (Error err = CheckToken(token)) return err;
    std::shared_lock lock(mu_);
    auto it = devices_.find(token);
    if (it == devices_.end()) return Error::New("(APNS.Find) iphone device was not found");
    return it->second;
}

std::vector<std::shared_ptr<KivoAPN>> KivoAPNS::iPhones(std::string_view extension) const {
    return ByVendor(extension, clients::DeviceVendor::kApple);
}

std::vector<std::shared_ptr<KivoAPN>> KivoAPNS::Androids(std::string_view extension) const {
    return ByVendor(extension, clients::DeviceVendor::kGoogle);
}

std::vector<std::shared_ptr<KivoAPN>> KivoAPNS::ByVendor(std::string_view extension,
                                                         clients::DeviceVendor vendor) const {
    std::vector<std::shared_ptr<KivoAPN>> out;
    std::shared_lock lock(mu_);
    AppendMatching(devices_, extension, vendor, out);
    return out;
}

void KivoAPNS::Send(const std::string& called_ext, const std::string& caller, const std::string& call_id) {
    std::vector<std::shared_ptr<KivoAPN>> apple;
    std::vector<std::shared_ptr<KivoAPN>> google;
    {
        // Both lists come from the same state of the registry. The lock ends with this block
        // because Notify takes mu_ exclusively: a runner that executes its job at once would
        // otherwise deadlock.
        std::shared_lock lock(mu_);
        AppendMatching(devices_, called_ext, clients::DeviceVendor::kApple, apple);
        AppendMatching(devices_, called_ext, clients::DeviceVendor::kGoogle, google);
    }
    // The jobs hold their device, so one that is deleted meanwhile is still notified this time.
    for (auto& d : apple) {
        // The strings are captured by value since the job can outlive this call. The result is
        // discarded because Notify has already passed any error to the update sink, if there is
        // one.
        parts_.run([this, d = std::move(d), caller, call_id] { (void)SendApple(*d, caller, call_id); });
    }
    for (auto& d : google) {
        parts_.run([this, d = std::move(d), caller, call_id] { (void)SendGoogle(*d, caller, call_id); });
    }
}

// Adapts the three-argument Apple sender to the two-argument form Notify expects by fixing the
// expiry.
Error KivoAPNS::SendApple(KivoAPN& device, const std::string& caller, const std::string& call_id) {
    return Notify(device, caller, call_id, [this](const std::string& token, const std::string& payload) {
        return parts_.apple(token, payload, kAppleExpiry);
    });
}

Error KivoAPNS::SendGoogle(KivoAPN& device, const std::string& caller, const std::string& call_id) {
    return Notify(device, caller, call_id, parts_.google);
}

Error KivoAPNS::Notify(KivoAPN& device, const std::string& caller, const std::string& call_id,
                       const Deliver& deliver) {
    // New may renew the record at any time, so everything the notification needs is copied
    // together with the raised badge.
    int badge;
    std::string token;
    std::string extension;
    std::string sound;
    {
        // Raising the badge is a write, so a shared lock would not do. The badge counts attempts:
        // after a renewal the first notification carries 1 and the second 2, even if the first
        // could not be delivered.
        std::unique_lock lock(mu_);
        badge = ++device.badge;
        token = device.token;
        extension = device.Extension;
        sound = device.sound;
    }
    // The payload fields are views into the local copies and the arguments, which outlive this
    // call.
    const std::string payload = NotificationPayload(
        {.call_id = call_id, .extension = extension, .caller = caller, .badge = badge, .sound = sound});

    if (parts_.updates != nullptr) {
        // Debug consoles are shared: a device token is a secret there, as a password is.
        std::string debug = "********";
        debug.append(kDebugSeparator).append(payload);
        parts_.updates->SendDebugMessage(debug);
    }
    // Delivery may block for long, so it runs without mu_; holding it would stall registrations
    // and Send.
    Error err = deliver(token, payload);
    if (!err) return {};
    err = err.Wrap("apnsSend");
    if (parts_.updates != nullptr) parts_.updates->SendErrorMessage(err);
    return err;
}

void KivoAPNS::deleteOldiPhones() {
    std::unique_lock lock(mu_);
    // A record exactly kLifetime old is kept: in a sweep at noon on Wednesday, one last renewed at
    // noon on Monday stays and one renewed a second earlier goes.
    const auto cutoff = parts_.now() - kLifetime;
    std::erase_if(devices_, [&](const auto& entry) { return entry.second->lastUpdate < cutoff; });
}

std::unique_ptr<updates::Ticker> KivoAPNS::deleteOldiPhonesTimer(
    std::chrono::steady_clock::duration interval) {
    return std::make_unique<updates::Ticker>(interval, [this] { deleteOldiPhones(); });
}

}  // namespace quodex::push
