/*
 * Turns a user record, the portal settings and a language into named text values and renders a
 * template file with them. The Display functions each pick a template path and a list of contexts,
 * and RenderTemplateFile converts that list and hands it to the Mustache renderer. No state is
 * kept between calls.
 */
#include "webserver/portal_pages.hpp"

#include "webserver/mustache_render.hpp"
#include "webserver/static_files.hpp"

namespace quodex::web {
namespace {

std::string TemplatePath(const std::string& base_dir, const std::string& name) {
    return JoinInside(base_dir, "templates/" + name).value;
}

}  // namespace

// The keys are the names the templates use, so renaming one here means changing the templates as
// well.
TemplateContext UserContext(const configs::UserData& user) {
    return {{"Extension", user.Extension}, {"Terminal", user.Terminal}, {"Context", user.Context},
            {"Name", user.Name},           {"Mobile", user.Mobile},     {"BaseDir", user.BaseDir},
            {"Language", user.Language}};
}

TemplateContext PortalContext(const PortalRecord& portal) {
    return {{"ListenPort", portal.ListenPort}, {"RedirectPath", portal.RedirectPath}};
}

// The contexts are converted in the order given, which must be kept because it decides which value
// wins for a repeated name.
std::string RenderTemplateFile(const std::string& path, const std::vector<TemplateContext>& contexts) {
    std::vector<MustacheContext> values;
    values.reserve(contexts.size());
    for (const auto& context : contexts) values.push_back(TextContext(context));
    return RenderMustacheFile(path, values);
}

// The template comes from the user's own base folder, and "Language" from the user record.
std::string DisplayIndex(const configs::UserData& user, const PortalRecord& portal) {
    return RenderTemplateFile(TemplatePath(user.BaseDir, "index.html"),
                              {UserContext(user), PortalContext(portal)});
}

// No user is known yet at this point, so the folder and the language are passed in by the caller.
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
