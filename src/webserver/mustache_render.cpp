/*
 * Merges the contexts into one Mustache object and renders a template file with it; a failure
 * comes back as text in place of the page, so the return type does not tell the two apart.
 */
#include "webserver/mustache_render.hpp"

#include "util/read_file.hpp"

namespace quodex::web {

MustacheContext TextContext(const std::vector<std::pair<std::string, std::string>>& values) {
    MustacheContext out;
    out.reserve(values.size());
    for (const auto& [name, value] : values) out.emplace_back(name, kainjow::mustache::data(value));
    return out;
}

std::string RenderMustacheFile(const std::string& path, const std::vector<MustacheContext>& contexts) {
    auto text = util::ReadFileText(path);
    if (!text.ok()) return text.err.text();
    kainjow::mustache::mustache tmpl(text.value);
    if (!tmpl.is_valid()) return tmpl.error_message();
    kainjow::mustache::data merged{kainjow::mustache::data::type::object};
    for (const auto& context : contexts) {
        for (const auto& [name, value] : context) {
            // Only a name not yet set is stored, which lets the earliest context win.
            if (!merged.get(name)) merged.set(name, value);
        }
    }
    std::string page = tmpl.render(merged);
    // Checked again because rendering can itself set an error.
    if (!tmpl.is_valid()) return tmpl.error_message();
    return page;
}

}  // namespace quodex::web
