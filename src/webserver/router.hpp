#pragma once
// The route table of the HTTP server. Patterns follow the multiplexer rules browsers and
// bookmarks have always met on this server: a pattern ending in "/" takes its whole subtree, any
// other pattern only its own path, the longest pattern wins and "/" takes what nothing else does.
// Kept free of Beast and Asio so that modules registering routes stay cheap to compile.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quodex::web {

class HttpContext;
using HttpHandler = std::function<void(std::shared_ptr<HttpContext>)>;

// Cleans a URL path: one leading "/", no empty, "." or ".." elements (".." above the root is
// dropped), and a trailing "/" kept when the input had one. "" becomes "/".
std::string CleanPath(std::string_view path);

// The pattern of `route` under `prefix`: "/" + prefix + "/" + route without its leading slash,
// cleaned, trailing slash kept. ("kivo", "/admin/") -> "/kivo/admin/"; ("", "/login") -> "/login".
std::string PrefixedPattern(std::string_view prefix, std::string_view route);

// What the server does with one request target.
struct RouteMatch {
    enum class Kind {
        kServe,       // call *handler
        kRedirect,    // 301 to location: unclean path, or subtree root without its slash
        kNotFound,    // 404: no pattern matches and "/" is not registered
        kBadRequest,  // 400: the target is not a path (or "*"), or has a broken %-escape
    };
    Kind kind = Kind::kNotFound;
    const HttpHandler* handler = nullptr;  // kServe; lives as long as the router
    std::string pattern;                   // kServe
    std::string path;                      // the %-decoded, clean path
    std::string query;                     // the raw query text, without "?"
    std::string location;                  // kRedirect: escaped path and the original query
};

// Registration and matching may run on any threads. Handlers are never removed, so a matched
// handler stays valid for the life of the router.
class Router {
public:
    Router() = default;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Registers `handler` for `pattern`; false (nothing changed) when the pattern is already
    // registered. A pattern not beginning with "/" or an empty handler is a programming error.
    bool Handle(std::string pattern, HttpHandler handler);

    // Matches a raw request target (origin form "/p?q" or absolute form "http://h/p?q").
    RouteMatch Match(std::string_view target) const;

private:
    using Routes = std::map<std::string, HttpHandler, std::less<>>;
    using Route = Routes::value_type;

    const Route* FindLocked(std::string_view path) const;
    bool ShouldRedirectToSlashLocked(const std::string& path) const;

    mutable std::shared_mutex mu_;
    Routes routes_;
    std::vector<const Route*> subtrees_;  // routes whose pattern ends in "/", longest first
};

}  // namespace quodex::web
