#pragma once
// Where an IP desk phone's page comes from: a file the path names directly, or a template of the
// phone's brand (or model) in a language folder, found by the folder names in its User-Agent;
// and the page's optional PHP data source.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "configs/user_data.hpp"
#include "util/error.hpp"
#include "util/form_encoding.hpp"

namespace quodex::web {

struct PortalRequest;

struct BrandTemplate {
    std::string TemplatePath;
    std::string BrandType;  // the folder that directly holds the template
};
using BrandTemplates = std::vector<BrandTemplate>;

// Shortest BrandType first; equal lengths keep their order.
void ByLen(BrandTemplates& templates);

struct XmlTemplate {
    std::string data_source;  // the PHP script filling the page; "" when it has none
    std::string template_path;
};

// `page_name` "" names the page after the last element of the request path, without its extension.
Result<XmlTemplate> XmlTemplatePath(const PortalRequest& req, const configs::UserData& user,
                                    std::string_view page_name);

// The first value of every query key.
std::map<std::string, std::string> GetFirst(const form::Values& values);

}  // namespace quodex::web
