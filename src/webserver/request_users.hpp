#pragma once
// Who a request comes from: the user of its portal cookie session, or the user of its Elastix
// single sign-on (which wins when both are present), and whether it is the administrator.
// A request with an "elastixSession" cookie may run the sqlite3 program: call these off the
// I/O threads for such requests (NeedsBlocking tells).
#include <string_view>

#include "configs/user_data.hpp"
#include "util/error.hpp"

namespace quodex::configs {
class Settings;
class UsersConfig;
}  // namespace quodex::configs

namespace quodex::util {
class ElastixSso;
class SessionCookies;
}  // namespace quodex::util

namespace quodex::web {

class RequestUsers {
  public:
    // All must outlive this object.
    RequestUsers(const configs::Settings& settings, const configs::UsersConfig& users,
                 const util::SessionCookies& sessions, const util::ElastixSso& elastix);

    // `cookie_header`: the request's Cookie headers joined with "; ". The record comes back with
    // an error also when the Elastix session named a valid user but the portal cookie failed.
    Result<configs::UserData> GetUserData(std::string_view cookie_header) const;
    bool IsAdmin(std::string_view cookie_header) const;

    // Whether GetUserData and IsAdmin may block on a child process for this request.
    static bool NeedsBlocking(std::string_view cookie_header);

  private:
    const configs::Settings& settings_;
    const configs::UsersConfig& users_;
    const util::SessionCookies& sessions_;
    const util::ElastixSso& elastix_;
};

}  // namespace quodex::web
