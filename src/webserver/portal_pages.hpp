#pragma once
// The portal's own pages: Mustache templates below a base folder, rendered with named contexts
// that are searched in order (a name found in an earlier context hides the later ones).
#include <string>
#include <utility>
#include <vector>

#include "configs/user_data.hpp"

namespace quodex::web {

using TemplateContext = std::vector<std::pair<std::string, std::string>>;

// The values every portal page may use.
struct PortalRecord {
    std::string ListenPort;
    std::string RedirectPath;
};

TemplateContext UserContext(const configs::UserData& user);
TemplateContext PortalContext(const PortalRecord& portal);

// The template file rendered with `contexts`; when the file cannot be read or parsed, the
// reader's error text.
std::string RenderTemplateFile(const std::string& path, const std::vector<TemplateContext>& contexts);

// "templates/index.html" under the user's BaseDir: the user record, then the portal record.
std::string DisplayIndex(const configs::UserData& user, const PortalRecord& portal);

// "templates/login.html" and "templates/admin/login.html" under the portal base folder: the
// portal record, then the portal language (as `Language`).
std::string DisplayLogin(const std::string& base_dir, const PortalRecord& portal,
                         const std::string& language);
std::string DisplayAdminLogin(const std::string& base_dir, const PortalRecord& portal,
                              const std::string& language);

}  // namespace quodex::web
