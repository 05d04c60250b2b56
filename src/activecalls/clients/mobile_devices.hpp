#pragma once
// The mobile device registry as the client registry uses it: push tokens of apps that are not
// connected. The push notification module provides it.
#include <string>
#include <string_view>

#include "configs/user_data.hpp"
#include "util/error.hpp"

namespace quodex::clients {

enum class DeviceVendor : int { kApple = 1, kGoogle = 2 };

class MobileDevices {
  public:
    virtual ~MobileDevices() = default;
    // Registers `token` for `user`, replacing an entry with the same token.
    virtual void New(std::string_view token, const configs::UserData& user, DeviceVendor vendor) = 0;
    // Removes the entry of `token`; only an empty token is an error, an unknown one is not.
    virtual Error Delete(std::string_view token) = 0;
};

}  // namespace quodex::clients
