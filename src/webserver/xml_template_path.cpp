/*
 * Finds the template, and the optional PHP script, for a phone's page. XmlTemplatePath first tries
 * the file the request path points at, then globs the language folder, two levels deep before one,
 * and takes the first candidate whose folder name occurs in the User-Agent. Candidates sorts its
 * finds with ByLen, and FirstMatching relies on that order. The page name and language folder are
 * escaped before they enter a pattern.
 */
#include "webserver/xml_template_path.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>

#include "webserver/content_type.hpp"
#include "webserver/php_bridge.hpp"
#include "webserver/portal_request.hpp"
#include "webserver/static_files.hpp"

namespace quodex::web {
namespace {

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The page name is a literal part of the file name, never a pattern of its own.
std::string GlobEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The brand is the name of the folder directly above the file: `xml/en/a/b/menu.xml` gives "b". A
// glob that fails or finds nothing leaves the list empty, and globfree can run either way because
// `g` starts zeroed.
BrandTemplates Candidates(const std::string& pattern) {
    BrandTemplates found;
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) {
            std::string path = g.gl_pathv[i];
            if (!IsFile(path)) continue;
            std::string_view folder(path);
            folder = folder.substr(0, folder.rfind('/'));
            std::string brand(folder.substr(folder.rfind('/') + 1));
            found.push_back({std::move(path), std::move(brand)});
        }
    }
    ::globfree(&g);
    ByLen(found);
    return found;
}

// The match is case-sensitive, and the order of the candidates makes the shortest name win: with
// folders "X1" and "X10", an agent naming "X10" gets "X1".
const BrandTemplate* FirstMatching(const BrandTemplates& candidates, std::string_view user_agent) {
    for (const auto& c : candidates)
        if (user_agent.find(c.BrandType) != std::string_view::npos) return &c;
    return nullptr;
}

// Keeps empty pieces, so "/xml/de/menu.xml" gives "", "xml", "de" and "menu.xml", with the
// language at index 2.
std::vector<std::string_view> SplitAtSlash(std::string_view p) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    for (;;) {
        std::size_t end = p.find('/', i);
        if (end == std::string_view::npos) {
            pieces.push_back(p.substr(i));
            return pieces;
        }
        pieces.push_back(p.substr(i, end - i));
        i = end + 1;
    }
}

// Keeps a language taken from the query or the path from leading out of xml/.
bool IsSingleFolderName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

void ByLen(BrandTemplates& templates) {
    std::stable_sort(templates.begin(), templates.end(), [](const BrandTemplate& a, const BrandTemplate& b) {
        return a.BrandType.size() < b.BrandType.size();
    });
}

Result<XmlTemplate> XmlTemplatePath(const PortalRequest& req, const configs::UserData& user,
                                    std::string_view page_name) {
    const std::string xml_folder = JoinInside(user.BaseDir, "xml/").value;
    const std::string php_folder = JoinInside(user.BaseDir, "php/").value;
    const std::string& p = req.path;
    const std::string base = LastPathElement(p);
    const std::string ext(Extension(base));

    std::string name(page_name);
    if (name.empty()) name = base.substr(0, base.size() - ext.size());

    XmlTemplate out;
    // A missing script is no error: data_source stays empty and the page is rendered without it.
    if (std::string source = php_folder + name + ".php"; IsFile(source)) out.data_source = std::move(source);

    // A file the path names itself needs no brand search.
    std::string_view dir(p);
    dir = dir.substr(0, dir.rfind('/') + 1);
    // A page name given by the caller is tried in the request's own folder with the request's
    // extension. A path that JoinInside refuses falls through to the brand search.
    if (auto direct = JoinInside(user.BaseDir, std::string(dir) + name + ext);
        direct.ok() && IsFile(direct.value)) {
        out.template_path = std::move(direct.value);
        return out;
    }

    std::string language = "en";
    auto query = form::ParseQuery(req.raw_query);
    if (auto it = query.find("lang"); it != query.end() && !it->second.empty() && !it->second.front().empty())
        language = it->second.front();
    // The path wins over the query: `/xml/de/menu.xml?lang=fr` uses "de". `/xml/menu.xml` has only
    // three pieces, so its file name is not taken for a language.
    if (auto pieces = SplitAtSlash(p); pieces.size() > 3 && pieces[1] == "xml") language = pieces[2];
    const std::string language_folder = xml_folder + language;
    if (!IsSingleFolderName(language) || !IsFolder(language_folder))
        return Error::New("Language folder was not found under xml/");

    const std::string user_agent = req.Header("User-Agent");
    const std::string file_pattern = GlobEscape(name) + "*";
    const std::string folder_pattern = GlobEscape(language_folder);
    // Two folders down comes first, so a model folder inside a brand folder wins over the brand
    // folder itself.
    for (const char* levels : {"/*/*/", "/*/"}) {
        BrandTemplates candidates = Candidates(folder_pattern + levels + file_pattern);
        if (const BrandTemplate* t = FirstMatching(candidates, user_agent)) {
            out.template_path = t->TemplatePath;
            return out;
        }
    }
    return Error::New("Not Found");
}

std::map<std::string, std::string> GetFirst(const form::Values& values) {
    std::map<std::string, std::string> first;
    for (const auto& [key, list] : values) first[key] = list.empty() ? std::string() : list.front();
    return first;
}

}  // namespace quodex::web
