// How a request target reaches a file under BaseDir: the router's decoding and cleaning, then the
// static-file routes' mapping of the path into the portal's folder (or a logged-in user's own
// folder), as Portal::ServeFileByType does it.
//
// Input: the raw request target ("/kivo/css/a.css?x", "http://host/js/..", ...).
// Oracles:
//  - a served path is clean (one leading "/", no empty, "." or ".." element) and lies under its
//    route; a redirect goes to a clean local path, never to "//host";
//  - the file a static route maps to never leaves BaseDir: it is BaseDir itself or BaseDir, "/"
//    and elements none of which is "..", and holds no NUL byte; without a login it lies in one of
//    the static folders.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "webserver/router.hpp"
#include "webserver/static_files.hpp"

namespace {

using quodex::fuzz::Show;
using namespace quodex::web;

// As the portal registers them.
constexpr const char* kStaticRoutes[] = {"/images/", "/css/",   "/js/",        "/templates/",
                                         "/i18n/",   "/flash/", "/socket.io/", "/debug/"};
constexpr const char* kPrefixes[] = {"kivo", "", "a/b"};
constexpr const char* kBaseDirs[] = {"/srv/quodex/web", "/srv/quodex/web/", "web", "."};

struct Site {
    std::string prefix;
    Router router;
};

std::vector<std::unique_ptr<Site>>& Sites() {
    static std::vector<std::unique_ptr<Site>> sites = [] {
        std::vector<std::unique_ptr<Site>> out;
        for (const char* prefix : kPrefixes) {
            auto site = std::make_unique<Site>();
            site->prefix = prefix;
            HttpHandler files = [](std::shared_ptr<HttpContext>) {};
            for (const char* route : kStaticRoutes) site->router.Handle(route, files);
            for (const char* route : kStaticRoutes)
                site->router.Handle(PrefixedPattern(prefix, route), files);
            site->router.Handle("/", [](std::shared_ptr<HttpContext>) {});
            site->router.Handle(PrefixedPattern(prefix, "/login"), [](std::shared_ptr<HttpContext>) {});
            out.push_back(std::move(site));
        }
        return out;
    }();
    return sites;
}

std::vector<std::string_view> Elements(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t end = p.find('/', i);
        if (end == std::string_view::npos) end = p.size();
        out.push_back(p.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

bool IsClean(std::string_view p) {
    if (p.empty() || p[0] != '/') return false;
    if (p == "/") return true;
    auto elements = Elements(p.substr(1));
    for (std::size_t k = 0; k < elements.size(); ++k) {
        bool last = k + 1 == elements.size();
        if (elements[k] == "." || elements[k] == ".." || (elements[k].empty() && !last)) return false;
    }
    return true;
}

// What of `file` lies below `base`, when it lies there: "" for the folder itself.
bool Below(std::string_view base, std::string_view file, std::string& rest) {
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (file == base) {
        rest.clear();
        return true;
    }
    std::string head(base);
    if (head != "/") head.push_back('/');
    if (!file.starts_with(head)) return false;
    rest = std::string(file.substr(head.size()));
    return true;
}

void CheckFile(std::string_view base, const quodex::Result<std::string>& file, const std::string& context,
               bool in_static_folder) {
    if (!file.ok()) return;  // answered 404
    std::string rest;
    FUZZ_CHECK(Below(base, file.value, rest),
               context + "\nfile " + Show(file.value) + " not below " + Show(base));
    FUZZ_CHECK(file.value.find('\0') == std::string::npos, context + "\nfile " + Show(file.value));
    for (auto e : Elements(rest)) FUZZ_CHECK(e != "..", context + "\nfile " + Show(file.value));
    if (in_static_folder) {
        std::string first(Elements(rest).front());
        bool known = false;
        for (const char* route : kStaticRoutes) known = known || "/" + first + "/" == route;
        FUZZ_CHECK(known, context + "\nfile " + Show(file.value) + " outside the static folders");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quodex::fuzz::SilenceLog();
    std::string_view target(reinterpret_cast<const char*>(data), size);

    FUZZ_CHECK(IsClean(CleanPath(target)) && CleanPath(CleanPath(target)) == CleanPath(target),
               "CleanPath " + Show(target) + " -> " + Show(CleanPath(target)));

    for (const auto& site : Sites()) {
        RouteMatch m = site->router.Match(target);
        std::string context = "target " + Show(target) + " prefix " + Show(site->prefix);
        if (m.kind == RouteMatch::Kind::kRedirect) {
            std::string location = m.location.substr(0, m.location.find('?'));
            FUZZ_CHECK(location.starts_with("/") && !location.starts_with("//"),
                       context + " -> " + Show(m.location));
            FUZZ_CHECK(location.find_first_of(std::string_view("\r\n\0 \"<>\\", 8)) == std::string_view::npos,
                       context + " -> " + Show(m.location));
            continue;
        }
        if (m.kind != RouteMatch::Kind::kServe) continue;
        FUZZ_CHECK(IsClean(m.path), context + " path " + Show(m.path));
        FUZZ_CHECK(m.path == m.pattern || (m.pattern.back() == '/' && m.path.starts_with(m.pattern)),
                   context + " path " + Show(m.path) + " pattern " + Show(m.pattern));
        if (m.pattern == "/" || m.pattern.back() != '/') continue;  // not a static-file route

        const std::string route_prefix = CleanPath("/" + site->prefix);
        for (const char* base : kBaseDirs) {
            auto rel = Rel(route_prefix, m.path);
            if (rel.ok())
                for (auto e : Elements(rel.value)) FUZZ_CHECK(e != "..", context + " rel " + Show(rel.value));
            CheckFile(base, JoinInside(base, rel.ok() ? rel.value : m.path), context + " base " + Show(base),
                      true);
            // A logged-in user's files come from the user's own folder, under the full path.
            CheckFile(base, JoinInside(base, m.path), context + " user base " + Show(base), false);
        }
    }
    return 0;
}
