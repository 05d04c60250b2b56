#pragma once
// IP desk phones cannot hold cookies: once logged in through the XML directory they are known
// by their address for a while, and that also admits them to the user's PHP pages. The portal
// asks through this interface; the directory's session store implements it.
#include <optional>
#include <string_view>

#include "configs/user_data.hpp"

namespace quodex::web {

class IpPhoneLogins {
  public:
    virtual ~IpPhoneLogins() = default;
    // The user of the phone logged in from `remote_host` (an address without port), if any.
    virtual std::optional<configs::UserData> UserOf(std::string_view remote_host) = 0;
};

// For a server without the XML directory: no phone is ever logged in.
class NoIpPhoneLogins final : public IpPhoneLogins {
  public:
    std::optional<configs::UserData> UserOf(std::string_view) override { return std::nullopt; }
};

}  // namespace quodex::web
