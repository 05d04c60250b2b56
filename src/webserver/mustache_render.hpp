#pragma once
// Renders the portal's Mustache templates from named contexts searched in order (a name found in
// an earlier context hides the same name in the later ones). Brings in the Mustache library:
// include it only where templates are rendered.
#include <kainjow/mustache.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quodex::web {

using MustacheContext = std::vector<std::pair<std::string, kainjow::mustache::data>>;

// A context of plain texts.
MustacheContext TextContext(const std::vector<std::pair<std::string, std::string>>& values);

// The template file rendered with `contexts`; when the file cannot be read or parsed, the
// reader's error text.
std::string RenderMustacheFile(const std::string& path, const std::vector<MustacheContext>& contexts);

}  // namespace quodex::web
