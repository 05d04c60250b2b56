#include "activecalls/clients/kivo_clients.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "activecalls/actions/hold_channel.hpp"
#include "activecalls/actions/provisioning_actions.hpp"
#include "activecalls/model/call_model.hpp"
#include "configs/settings.hpp"
#include "util/json_writer.hpp"

namespace quodex::clients {
namespace {

constexpr std::string_view kMobilePrefix = "KivoMobilePhone";
constexpr std::string_view kWebPhonePrefix = "KivoWebPhone";
constexpr std::size_t kNonceSize = 32;

// The "FeedBacK" names of the two provisioning requests.
constexpr std::string_view kIaxFeedback = "SetIAXUserName";
constexpr std::string_view kWebPhoneFeedback = "SetWebPhoneUserName";

std::string Md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

// {"FeedBacK":<feedback>,"Message":<message>}, with "Nonce" last when given.
std::string Feedback(std::string_view feedback, std::string_view message,
                     const std::string* nonce = nullptr) {
    std::string out;
    json::ObjectWriter w(out);
    w.String("FeedBacK", feedback).String("Message", message);
    if (nonce) w.String("Nonce", *nonce);
    w.Close();
    return out;
}

// Each user's softphone peer is named by its prefix and the user's extension. The name is the
// peer's key in the exchange: a client sending another user's name would create, and at its
// disconnect delete, that user's peer.
Error CheckOwnName(std::string_view name, std::string_view prefix, const configs::UserData& user) {
    const std::string own = std::string(prefix) + user.Extension;
    if (user.Extension.empty() || name != own)
        return Error::New(fmt::format("the softphone name {} is not {}, the name of extension {}",
                                      json::Quote(name), own, user.Extension));
    return {};
}

// A connection that is already gone drops the frame by itself; a client without one is skipped.
void WriteTo(const ConnectionPtr& conn, std::string text) {
    if (conn) conn->Write(std::make_shared<const std::string>(std::move(text)));
}

}  // namespace

NonceKeys MobileNonceKeys(const configs::WebsocketSettings& websocket) {
    NonceKeys keys;
    keys.constant = websocket.MobileNonce.empty() ? std::string(kNonceSize, '0') : websocket.MobileNonce;
    keys.salt = websocket.MobileNonceSalt;
    return keys;
}

std::string sipNonce(const KivoClient& client, const NonceKeys& keys) {
    const std::string& ext = client.Userdata.Extension;
    if (ext.empty() || client.IaxPassword.empty() || client.IaxUsername.empty() ||
        client.IaxUsername == kMobilePrefix)
        return keys.constant;
    return Md5Hex(keys.salt + ext + client.IaxPassword + client.IaxUsername);
}

KivoClients::KivoClients(Parts parts) : parts_(std::move(parts)) {}

Error KivoClients::NewClient(const KivoAction& a) {
    KivoClient client;
    client.owner = a.owner;
    client.Userdata = a.Userdata;
    client.conn = a.conn;
    std::unique_lock lock(mu_);
    clients_.insert_or_assign(a.owner, std::move(client));
    return {};
}

Error KivoClients::Delete(const KivoAction& a) {
    // The client is copied out and acted on without the registry lock: queuing an AMI action can
    // wait for room in the command queue, and the registry must stay readable meanwhile. Actions
    // of one connection run one at a time, so nothing else changes this client in between.
    auto found = Get(a.owner);
    if (!found) return Error::New("(CurrentClients.Delete) No client was found");
    const KivoClient& client = *found;

    // While the app is away, incoming calls reach it by push.
    if (parts_.devices) {
        if (!client.AppleDeviceToken.empty())
            parts_.devices->New(client.AppleDeviceToken, client.Userdata, DeviceVendor::kApple);
        if (!client.GoogleDeviceToken.empty())
            parts_.devices->New(client.GoogleDeviceToken, client.Userdata, DeviceVendor::kGoogle);
    }

    // A browser-phone call would die with the browser: park the far party and drop the browser leg.
    if (!client.WebPhone.empty()) {
        for (const auto& call : parts_.model.calls) {
            const auto& calling = call.CallingParty;
            const auto& called = call.CalledParty;
            if (!calling || !called || !calling->Channel || !called->Channel) continue;
            if (calling->ReqID == client.WebPhone) {
                (void)actions::actionHoldChannel(parts_.commands, called, calling);
            } else if (called->ReqID == client.WebPhone) {
                (void)actions::actionHoldChannel(parts_.commands, calling, called);
            }
        }
    }

    Error err;
    if (!client.WebPhoneUsername.empty()) err = actions::actionConfigWebPhoneDelete(parts_.commands, client);
    if (!client.IaxUsername.empty()) err = actions::actionConfigDelete(parts_.commands, client);

    std::unique_lock lock(mu_);
    clients_.erase(a.owner);
    return err;
}

Error KivoClients::SetWebPhone(const KivoAction& a, std::string_view request_id) {
    std::unique_lock lock(mu_);
    auto it = clients_.find(a.owner);
    if (it == clients_.end()) return Error::New("(CurrentClients.New) No client was found");
    it->second.WebPhone = request_id;
    return {};
}

Error KivoClients::actionSetIAXUserName(const KivoAction& a) {
    const std::string username = a.Get("Username");
    // Tokens named in the message, in the order they are applied: an app that is connected gets
    // no push, so each of them leaves the device registry.
    std::vector<std::string> leaving_registry;
    KivoClient client;
    {
        std::unique_lock lock(mu_);
        auto it = clients_.find(a.owner);
        if (it == clients_.end()) return Error::New("(CurrentClients.New) No client was found");
        if (!username.starts_with(kMobilePrefix))
            return Error::New(fmt::format("(actionConfigCreate) Bad IaxUsername {}", username));
        if (auto err = CheckOwnName(username, kMobilePrefix, it->second.Userdata))
            return err.Wrap("actionSetIAXUserName");
        KivoClient& stored = it->second;
        stored.IaxUsername = username;
        stored.IaxPassword = a.Get("Password");
        if (a.Has("AppleDeviceToken")) {
            stored.AppleDeviceToken = a.Get("AppleDeviceToken");
            leaving_registry.push_back(stored.AppleDeviceToken);
        }
        if (a.Has("DeleteAppleDeviceToken")) {
            stored.AppleDeviceToken.clear();
            leaving_registry.push_back(a.Get("DeleteAppleDeviceToken"));
        }
        if (a.Has("GoogleDeviceToken")) {
            stored.GoogleDeviceToken = a.Get("GoogleDeviceToken");
            leaving_registry.push_back(stored.GoogleDeviceToken);
        }
        if (a.Has("DeleteGoogleDeviceToken")) {
            stored.GoogleDeviceToken.clear();
            leaving_registry.push_back(a.Get("DeleteGoogleDeviceToken"));
        }
        client = stored;
    }
    // Outside the registry lock: the device registry has a lock of its own. A token it does not
    // hold is no failure here.
    if (parts_.devices) {
        for (const auto& token : leaving_registry) (void)parts_.devices->Delete(token);
    }

    if (auto err = actions::actionConfigCreate(parts_.commands, client)) {
        WriteTo(client.conn, Feedback(kIaxFeedback, "Failed"));
        return err;
    }
    const std::string nonce = sipNonce(client, MobileNonceKeys(*parts_.settings.websocket()));
    // The nonce proves this server to the app: debug consoles are shared and see it masked.
    const std::string masked = "********";
    SendReady(client.conn, Feedback(kIaxFeedback, "Ready", &nonce), Feedback(kIaxFeedback, "Ready", &masked));
    return {};
}

Error KivoClients::actionSetWebPhoneUserName(const KivoAction& a) {
    const std::string username = a.Get("Username");
    KivoClient client;
    {
        std::unique_lock lock(mu_);
        auto it = clients_.find(a.owner);
        if (it == clients_.end()) return Error::New("(CurrentClients.New) No client was found");
        if (!username.starts_with(kWebPhonePrefix))
            return Error::New(fmt::format("(actionConfigCreate) Bad WebPhoneUsername {}", username));
        if (auto err = CheckOwnName(username, kWebPhonePrefix, it->second.Userdata))
            return err.Wrap("actionSetWebPhoneUserName");
        it->second.WebPhoneUsername = username;
        it->second.WebPhonePassword = a.Get("Password");
        client = it->second;
    }
    if (auto err = actions::actionConfigWebPhoneCreate(parts_.commands, client)) {
        WriteTo(client.conn, Feedback(kWebPhoneFeedback, "Failed"));
        return err;
    }
    SendReady(client.conn, Feedback(kWebPhoneFeedback, "Ready"), Feedback(kWebPhoneFeedback, "Ready"));
    return {};
}

void KivoClients::SendReady(const ConnectionPtr& conn, const std::string& feedback, const std::string& debug_copy) {
    Debug(debug_copy);
    WriteTo(conn, feedback);
    // The softphone starts with the calls that are already running.
    if (conn && parts_.summary) conn->Write(parts_.summary());
}

void KivoClients::Debug(std::string_view text) {
    if (parts_.updates) parts_.updates->SendDebugMessage(text);
}

Result<KivoClient> KivoClients::FindBy(std::string KivoClient::*username, std::string_view user) const {
    std::shared_lock lock(mu_);
    if (!user.empty()) {
        for (const auto& [owner, client] : clients_)
            if (client.*username == user) return client;
    }
    return Error::New(fmt::format("No Find({}) client was found", user));
}

Result<KivoClient> KivoClients::Find(std::string_view iax_username) const {
    return FindBy(&KivoClient::IaxUsername, iax_username);
}

std::optional<KivoClient> KivoClients::Get(std::string_view owner) const {
    std::shared_lock lock(mu_);
    auto it = clients_.find(std::string(owner));
    if (it == clients_.end()) return std::nullopt;
    return it->second;
}

bool KivoClients::IsMobile(std::string_view owner) const {
    std::shared_lock lock(mu_);
    auto it = clients_.find(std::string(owner));
    return it != clients_.end() && !it->second.IaxUsername.empty();
}

bool KivoClients::HasPeer(std::string_view extension, std::string_view device) const {
    constexpr std::string_view kSip = "SIP/";
    constexpr std::string_view kIax = "IAX2/";
    const bool sip = device.starts_with(kSip);
    const bool iax = device.starts_with(kIax);
    if (!sip && !iax) return false;
    const std::string_view peer = device.substr(sip ? kSip.size() : kIax.size());
    if (peer.empty()) return false;
    std::shared_lock lock(mu_);
    for (const auto& [owner, client] : clients_) {
        if (client.Userdata.Extension != extension) continue;
        if (peer == (sip ? client.WebPhoneUsername : client.IaxUsername)) return true;
    }
    return false;
}

std::size_t KivoClients::size() const {
    std::shared_lock lock(mu_);
    return clients_.size();
}

Error KivoClients::actionReloadWebPhone(std::string_view user) {
    actions::actionReloadWebPhone(parts_.commands, user, parts_.settings.flavour()->Asterisk6);
    return {};
}

Error KivoClients::actionReloadIax(std::string_view user) {
    actions::actionReloadIax(parts_.commands, user, parts_.settings.flavour()->Asterisk6);
    return {};
}

Error KivoClients::WebPhoneReadyFeedBack(std::string_view user) {
    return ReadyFeedBack(&KivoClient::WebPhoneUsername, user, kWebPhoneFeedback, "WebPhoneReady");
}

Error KivoClients::IaxReadyFeedBack(std::string_view user) {
    return ReadyFeedBack(&KivoClient::IaxUsername, user, kIaxFeedback, "IaxReady");
}

Error KivoClients::ReadyFeedBack(std::string KivoClient::*username, std::string_view user,
                                 std::string_view feedback, std::string_view message) {
    auto found = FindBy(username, user);
    if (found.err) return found.err;
    const std::string text = Feedback(feedback, message);
    Debug(text);
    WriteTo(found.value.conn, text);
    return {};
}

}  // namespace quodex::clients
