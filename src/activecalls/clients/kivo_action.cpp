/*
 * Turns a client's JSON message into a map of texts and writes such a map back as JSON.
 * ParseAction refuses anything beyond the limits, so what it returns is bounded in keys and bytes.
 * The writers share one path with a mask flag: MaskedString hides the values of the secret keys,
 * while String and ActionString write them in full.
 */
#include "activecalls/clients/kivo_action.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "util/json_writer.hpp"

namespace quodex::clients {
namespace {

// Keys whose values are secrets: they never reach a debug console.
constexpr std::string_view kSecretKeys[] = {"Password", "AppleDeviceToken", "GoogleDeviceToken",
                                            "DeleteAppleDeviceToken", "DeleteGoogleDeviceToken"};
// One fixed text for each secret, so that not even its length or emptiness shows.
constexpr std::string_view kMasked = "********";

bool IsSecret(std::string_view key) {
    for (auto s : kSecretKeys)
        if (s == key) return true;
    return false;
}

std::string_view KindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
        case boost::json::kind::string: return "string";
    }
    return "value";
}

std::string WriteAction(const Action& action, bool mask) {
    std::string out;
    json::ObjectWriter w(out);
    for (const auto& [key, value] : action) w.String(key, mask && IsSecret(key) ? kMasked : value);
    w.Close();
    return out;
}

// The action goes in through Raw because it is already JSON; String would write it as a quoted
// text.
std::string WriteKivoAction(const KivoAction& a, bool mask) {
    std::string out;
    json::ObjectWriter w(out);
    w.String("MessageType", a.MessageType)
        .Raw("Action", WriteAction(a.action, mask))
        .Raw("Userdata", a.Userdata.String());
    w.Close();
    return out;
}

}  // namespace

// Every value may be kept for as long as its request is pending (the registries, the client
// registry, the AMI queue): what a client can make the server hold is bounded here first.
Result<Action> ParseAction(std::string_view bytes) {
    // Given an error code, parse reports malformed text through it instead of throwing.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(boost::json::string_view(bytes.data(), bytes.size()), ec);
    if (ec) return Error::New(ec.message());
    const auto* object = v.if_object();
    if (object == nullptr) return Error::New(fmt::format("cannot read a JSON {} as an action object", KindName(v)));
    // 32 keys pass, 33 do not. With the two size checks below, an accepted action holds at most 32
    // * (64 + 4096) = 133120 bytes of text.
    if (object->size() > kMaxActionKeys)
        return Error::New(
            fmt::format("an action has at most {} keys, this one {}", kMaxActionKeys, object->size()));
    Action action;
    for (const auto& member : *object) {
        if (member.key().size() > kMaxActionKey)
            return Error::New(
                fmt::format("a key is at most {} bytes long, one is {}", kMaxActionKey, member.key().size()));
        // Nothing is converted: {"Action":5} is refused as a number, and one such member rejects
        // the whole message.
        const auto* text = member.value().if_string();
        std::string key(member.key().data(), member.key().size());
        if (text == nullptr)
            return Error::New(fmt::format("cannot read a JSON {} as the text of key {}", KindName(member.value()),
                                          json::Quote(key)));
        if (text->size() > kMaxActionValue)
            return Error::New(fmt::format("the value of key {} is {} bytes long, at most {} are accepted",
                                          json::Quote(key), text->size(), kMaxActionValue));
        action[std::move(key)] = std::string(text->data(), text->size());
    }
    return action;
}

// An absent key and one sent with an empty value look the same here; Has tells them apart.
std::string KivoAction::Get(std::string_view key) const {
    auto it = action.find(key);
    return it == action.end() ? std::string() : it->second;
}

std::string KivoAction::String() const { return WriteKivoAction(*this, false); }

std::string KivoAction::MaskedString() const { return WriteKivoAction(*this, true); }

std::string ActionString(const Action& action) { return WriteAction(action, false); }

}  // namespace quodex::clients
