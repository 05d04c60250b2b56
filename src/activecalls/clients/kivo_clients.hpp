#pragma once
// The client registry: every logged-in WebSocket connection as a client, keyed by its owner id,
// with the softphone accounts it provisioned in the exchange and the app's push tokens.
//
// Locking: the registry has its own read/write lock. The action handlers call in while holding
// the model lock (model lock first, registry lock inside); the AMI dispatcher's answers
// (reload, ready feedback) also arrive under the model lock.
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "activecalls/ami/event_targets.hpp"
#include "activecalls/clients/client_connection.hpp"
#include "activecalls/clients/kivo_action.hpp"
#include "activecalls/clients/mobile_devices.hpp"
#include "activecalls/updates/update_messages.hpp"
#include "configs/user_data.hpp"
#include "util/error.hpp"

namespace quodex::model {
struct CallModel;
}
namespace quodex::ami {
class AmiCommandQueue;
}
namespace quodex::configs {
class Settings;
struct WebsocketSettings;
}  // namespace quodex::configs

namespace quodex::clients {

struct KivoClient {
    std::string owner;
    configs::UserData Userdata;
    ConnectionPtr conn;
    std::string WebPhone;      // request id of the latest browser-phone call asked for
    std::string WebPhoneCall;  // kept for the record's shape; never set
    std::string WebPhoneUsername;
    std::string WebPhonePassword;
    std::string IaxUsername;
    std::string IaxPassword;
    std::string AppleDeviceToken;
    std::string GoogleDeviceToken;
};

// What the mobile app and this server share to recognise each other.
struct NonceKeys {
    std::string constant;  // 32 characters; the nonce when there is nothing to digest
    std::string salt;      // 20 characters, put before the digested values
};

// 32 characters: the constant when the user's extension, IaxPassword or IaxUsername is empty or
// IaxUsername is the bare "KivoMobilePhone"; otherwise the lower-case hex MD5 of salt, extension,
// IaxPassword and IaxUsername.
std::string sipNonce(const KivoClient& client, const NonceKeys& keys);

// The keys as configured: MobileNonce, or 32 "0" characters when unset; MobileNonceSalt as it is.
NonceKeys MobileNonceKeys(const configs::WebsocketSettings& websocket);

class KivoClients final : public ami::ClientRegistryEvents {
  public:
    struct Parts {
        model::CallModel& model;            // the call list, read by Disconnect (caller holds its lock)
        const configs::Settings& settings;  // Asterisk 6 mode, the nonce keys
        ami::AmiCommandQueue& commands;     // RunAMICommand
        ami::UpdateSink* updates;           // debug texts; null: nobody listens
        // The current call list as a "ChannelsSummary" message, for a caller that already holds
        // the model lock.
        std::function<updates::Message()> summary;
        MobileDevices* devices;  // null: no push registry; tokens are then only kept here
    };

    explicit KivoClients(Parts parts);
    KivoClients(const KivoClients&) = delete;
    KivoClients& operator=(const KivoClients&) = delete;

    // The action handlers ("Connect", "Disconnect", "SetIAXUserName", "SetWebPhoneUserName").
    Error NewClient(const KivoAction& a);
    Error Delete(const KivoAction& a);
    Error actionSetIAXUserName(const KivoAction& a);
    Error actionSetWebPhoneUserName(const KivoAction& a);
    // Remembers the request id of a browser-phone call the client asked for.
    Error SetWebPhone(const KivoAction& a, std::string_view request_id);

    // The client whose IaxUsername is `iax_username` (a copy).
    Result<KivoClient> Find(std::string_view iax_username) const;
    // A copy of the client stored under `owner`.
    std::optional<KivoClient> Get(std::string_view owner) const;
    // The client under `owner` exists and has an IAX user name (the mobile app).
    bool IsMobile(std::string_view owner) const;
    // `device` is a softphone peer that a client of the user with this extension provisioned:
    // "SIP/" + its browser-phone name or "IAX2/" + its app name.
    bool HasPeer(std::string_view extension, std::string_view device) const;
    std::size_t size() const;

    // ami::ClientRegistryEvents: the exchange's answers to the provisioning requests.
    Error actionReloadWebPhone(std::string_view user) override;
    Error actionReloadIax(std::string_view user) override;
    Error WebPhoneReadyFeedBack(std::string_view user) override;
    Error IaxReadyFeedBack(std::string_view user) override;

  private:
    // The client whose `username` field is `user`; an empty name matches nobody.
    Result<KivoClient> FindBy(std::string KivoClient::*username, std::string_view user) const;
    Error ReadyFeedBack(std::string KivoClient::*username, std::string_view user, std::string_view feedback,
                        std::string_view message);
    // The "Ready" feedback as a debug text and to the client, then the current call list.
    // `debug_copy` is what the debug consoles get: `feedback` with its secrets masked.
    void SendReady(const ConnectionPtr& conn, const std::string& feedback, const std::string& debug_copy);
    void Debug(std::string_view text);

    Parts parts_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, KivoClient> clients_;
};

}  // namespace quodex::clients
