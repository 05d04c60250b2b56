#pragma once
// One client request as received over the WebSocket: the client's JSON object of text values,
// with the user and the connection it came from.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "activecalls/clients/client_connection.hpp"
#include "configs/user_data.hpp"
#include "util/error.hpp"

namespace quodex::clients {

// Keys in byte order, as the JSON form writes them.
using Action = std::map<std::string, std::string, std::less<>>;

// What one action may carry. The longest legitimate value is a push token or a password; the
// fields that reach the exchange have tighter limits where they are used.
inline constexpr std::size_t kMaxActionKeys = 32;
inline constexpr std::size_t kMaxActionKey = 64;
inline constexpr std::size_t kMaxActionValue = 4096;

// A JSON object of at most kMaxActionKeys keys (each at most kMaxActionKey bytes) whose values
// are all strings of at most kMaxActionValue bytes; anything else is an error naming what was
// wrong.
Result<Action> ParseAction(std::string_view bytes);

struct KivoAction {
    std::string MessageType = "KivoAction";
    Action action;
    configs::UserData Userdata;
    ConnectionPtr conn;  // not serialised
    std::string owner;   // not serialised

    // The value of `key`; the empty text when the client did not send it.
    std::string Get(std::string_view key) const;
    bool Has(std::string_view key) const { return action.find(key) != action.end(); }

    // {"MessageType":"KivoAction","Action":{...},"Userdata":{...}}
    std::string String() const;
    // The same with the values of secret keys ("Password") replaced, for the debug consoles.
    std::string MaskedString() const;
};

// The JSON form of an action: {"k":"v",...} with keys in byte order.
std::string ActionString(const Action& action);

}  // namespace quodex::clients
