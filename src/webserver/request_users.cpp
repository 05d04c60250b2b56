/*
 * Works out from the cookies who is asking, using the Elastix sign-on and the portal session.
 * GetUserData turns either into an extension and looks up its record, while IsAdmin accepts
 * "admin" from either one. Nothing is cached here, so each call reads the cookies again.
 */
#include "webserver/request_users.hpp"

#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "util/cookie_header.hpp"
#include "util/cookie_session.hpp"
#include "util/elastix.hpp"

namespace quodex::web {

RequestUsers::RequestUsers(const configs::Settings& settings, const configs::UsersConfig& users,
                           const util::SessionCookies& sessions, const util::ElastixSso& elastix)
    : settings_(settings), users_(users), sessions_(sessions), elastix_(elastix) {}

Result<configs::UserData> RequestUsers::GetUserData(std::string_view cookie_header) const {
    auto session = sessions_.GetSession(cookie_header);
    util::ElastixSession elastix = elastix_.GetElastixSession(cookie_header);

    std::string extension;
    // A failed portal session ends the lookup only when Elastix gave no extension either.
    if (!elastix.err) {
        extension = elastix.extension;
    } else if (session.err) {
        return {configs::UserData{}, session.err.Wrap("GetUserData")};
    } else {
        extension = session.value.Get("Exten");
    }
    configs::UserData user = users_.FindUser(extension, settings_.quodex()->BaseDir);
    Error err = session.err;
    // An empty extension marks a user that was not found, and this error replaces one from the
    // session.
    if (user.Extension.empty()) err = Error::New("(GetUserData) envalid extension");
    return {std::move(user), std::move(err)};
}

bool RequestUsers::IsAdmin(std::string_view cookie_header) const {
    if (elastix_.GetElastixSession(cookie_header).user == "admin") return true;
    auto session = sessions_.GetSession(cookie_header);
    if (session.err) return false;
    return session.value.Get("User") == "admin";
}

bool RequestUsers::NeedsBlocking(std::string_view cookie_header) {
    // Only the cookie's presence counts; its value is not checked here.
    return util::ReadCookie(cookie_header, "elastixSession").ok();
}

}  // namespace quodex::web
