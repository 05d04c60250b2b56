#pragma once
// The directory IP desk phones browse: XML pages rendered from the templates of the phone's
// brand, filled from an optional PHP data source. A phone logs in once with the user's
// extension and password in the query and is then known by its address. Handling a request
// may run php-cgi and read voicemail.conf: call it on the blocking executor.
#include <chrono>
#include <string>
#include <string_view>

#include "configs/user_data.hpp"
#include "util/error.hpp"

namespace quodex::configs {
class UsersConfig;
}
namespace quodex::vmpassword {
class VoicemailPasswords;
}
namespace quodex::memorysession {
class MemorySessions;
}

namespace quodex::web {

class LoginLimiter;
class MimeTypes;
class PhpBridge;
struct PortalRequest;

// 200 with a page, or 400 with a plain text error (`body`); or, with `retry_after` set, a login
// refused because the phone's address or the account must wait that long after failures.
struct XmlReply {
    int status = 200;
    std::string content_type;  // "": detected from the body
    std::string body;
    std::chrono::seconds retry_after{0};
};

struct XmlDirectoryParts {
    const configs::UsersConfig& users;
    const vmpassword::VoicemailPasswords& voicemail;
    memorysession::MemorySessions& sessions;
    const PhpBridge& php;
    const MimeTypes& mime;
    std::string base_dir;  // the portal base folder: the templates before a phone is logged in
    LoginLimiter& limiter;
};

class XmlDirectory {
  public:
    // Everything referred to in `parts` must outlive the directory.
    explicit XmlDirectory(XmlDirectoryParts parts);

    XmlReply XmlHandler(const PortalRequest& req) const;
    // One of the named pages "login", "relogin" and "error", showing `err`.
    XmlReply DisplayInXML(std::string_view page, const PortalRequest& req, const configs::UserData& user,
                          const Error& err) const;
    // The page the phone asked for.
    XmlReply ServeXml(const configs::UserData& user, const PortalRequest& req) const;

  private:
    XmlDirectoryParts parts_;
};

}  // namespace quodex::web
