#include "webserver/portal_pages.hpp"

#include <kainjow/mustache.hpp>

#include "util/read_file.hpp"
#include "webserver/static_files.hpp"

namespace quodex::web {
namespace {

std::string TemplatePath(const std::string& base_dir, const std::string& name) {
    return JoinInside(base_dir, "templates/" + name).value;
}

}  // namespace

TemplateContext UserContext(const configs::UserData& user) {
    return {{"Extension", user.Extension}, {"Terminal", user.Terminal}, {"Context", user.Context},
            {"Name", user.Name},           {"Mobile", user.Mobile},     {"BaseDir", user.BaseDir},
            {"Language", user.Language}};
}

TemplateContext PortalContext(const PortalRecord& portal) {
    return {{"ListenPort", portal.ListenPort}, {"RedirectPath", portal.RedirectPath}};
}

std::string RenderTemplateFile(const std::string& path, const std::vector<TemplateContext>& contexts) {
    auto text = util::ReadFileText(path);
    if (!text.ok()) return text.err.text();
    kainjow::mustache::mustache tmpl(text.value);
    if (!tmpl.is_valid()) return tmpl.error_message();
    kainjow::mustache::data data{kainjow::mustache::data::type::object};
    for (const auto& context : contexts) {
        for (const auto& [name, value] : context) {
            if (!data.get(name)) data.set(name, value);
        }
    }
    std::string page = tmpl.render(data);
    if (!tmpl.is_valid()) return tmpl.error_message();
    return page;
}

std::string DisplayIndex(const configs::UserData& user, const PortalRecord& portal) {
    return RenderTemplateFile(TemplatePath(user.BaseDir, "index.html"),
                              {UserContext(user), PortalContext(portal)});
}

std::string DisplayLogin(const std::string& base_dir, const PortalRecord& portal,
                         const std::string& language) {
    return RenderTemplateFile(TemplatePath(base_dir, "login.html"),
                              {PortalContext(portal), {{"Language", language}}});
}

std::string DisplayAdminLogin(const std::string& base_dir, const PortalRecord& portal,
                              const std::string& language) {
    return RenderTemplateFile(TemplatePath(base_dir, "admin/login.html"),
                              {PortalContext(portal), {{"Language", language}}});
}

}  // namespace quodex::web
