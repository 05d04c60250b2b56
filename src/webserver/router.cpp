/*
 * Turns a raw request target into a decision: serve, redirect, not found or bad request. The
 * target is split into path and query, the path is percent-decoded and then cleaned, and the
 * cleaned path is what gets looked up. Registration fills an ordered map for exact hits, plus a
 * list of pointers into that map for the subtree patterns. One shared mutex guards both, held
 * exclusively to register and shared to match; parsing is done before it is taken.
 */
#include "webserver/router.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace quodex::web {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Path decoding: "+" stays "+", and a "%" must start a two-digit escape.
std::optional<std::string> PercentDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Both digits must lie inside the input: for "%4" i + 2 equals the size 2 and the path is
        // refused, while "%41" has size 3 and gives "A".
        if (i + 2 >= in.size()) return std::nullopt;
        int hi = HexValue(in[i + 1]);
        int lo = HexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// Escapes a decoded path for a Location header: unreserved characters and the sub-delimiters
// that are harmless in a path stay, everything else (including "?" and non-ASCII) is %XX.
std::string EscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // The bytes are taken as unsigned so that values from 0x80 up index kHex correctly: 0xC3
    // becomes "%C3". A literal "%" becomes "%25", so decoding the result gives the same path back.
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        switch (c) {
            case '-':
            case '_':
            case '.':
            case '~':
            case '$':
            case '&':
            case '+':
            case ',':
            case '/':
            case ':':
            case ';':
            case '=':
            case '@':
                keep = true;
                break;
            default:
                break;
        }
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// Both views point into the text given to SplitRequestTarget and are valid only as long as it is.
struct SplitTarget {
    std::string_view path;
    std::string_view query;
};

// Origin form "/p?q" and absolute form "scheme://authority/p?q"; anything else is refused.
std::optional<SplitTarget> SplitRequestTarget(std::string_view target) {
    std::string_view rest = target;
    if (rest.empty()) return std::nullopt;
    if (rest.front() != '/') {
        std::size_t sep = rest.find("://");
        if (sep == std::string_view::npos || sep == 0) return std::nullopt;
        for (std::size_t i = 0; i < sep; ++i) {
            char c = rest[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
            if (!ok) return std::nullopt;
        }
        rest.remove_prefix(sep + 3);
        std::size_t path_start = rest.find_first_of("/?");
        rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    }
    SplitTarget out;
    std::size_t q = rest.find('?');
    out.path = rest.substr(0, q);
    if (q != std::string_view::npos) out.query = rest.substr(q + 1);
    return out;
}

std::string WithQuery(std::string location, std::string_view query) {
    if (!query.empty()) location.append("?").append(query);
    return location;
}

}  // namespace

std::string CleanPath(std::string_view path) {
    std::string out = "/";
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view element = path.substr(i, end - i);
        i = end + 1;
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            // Drops the last element with its slash: "/a/b" is cut at 2 to "/a". When the only
            // slash is the leading one, as in "/a" or "/", the cut is at 1 so that the root
            // remains.
            std::size_t last = out.rfind('/');
            out.erase(last == 0 ? 1 : last);
            continue;
        }
        if (out.size() > 1) out.push_back('/');
        out.append(element);
    }
    if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
    return out;
}

std::string PrefixedPattern(std::string_view prefix, std::string_view route) {
    if (!route.empty() && route.front() == '/') route.remove_prefix(1);
    std::string joined = "/";
    joined.append(prefix).append("/").append(route);
    return CleanPath(joined);
}

bool Router::Handle(std::string pattern, HttpHandler handler) {
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("Router::Handle: pattern must begin with \"/\": " + pattern);
    }
    if (!handler) throw std::invalid_argument("Router::Handle: empty handler for " + pattern);
    std::unique_lock lock(mu_);
    auto [it, inserted] = routes_.try_emplace(std::move(pattern), std::move(handler));
    if (!inserted) return false;
    if (it->first.back() == '/') {
        // Map nodes do not move when others are inserted, so this pointer stays good as long as
        // the entry is not erased.
        subtrees_.push_back(&*it);
        // Two different patterns of equal length cannot both be a prefix of one path, so their
        // order among themselves does not matter.
        std::stable_sort(subtrees_.begin(), subtrees_.end(),
                         [](const Route* a, const Route* b) { return a->first.size() > b->first.size(); });
    }
    return true;
}

// The caller holds mu_. An exact hit comes first; otherwise the first prefix found is the longest
// one. The pattern's closing slash is part of the comparison, so "/admin/" takes "/admin/x" but
// not "/administrator".
const Router::Route* Router::FindLocked(std::string_view path) const {
    if (auto it = routes_.find(path); it != routes_.end()) return &*it;
    for (const Route* route : subtrees_) {
        if (path.starts_with(route->first)) return route;
    }
    return nullptr;
}

// The caller holds mu_. With only "/admin/" registered, "/admin" is redirected even if "/" would
// take it; registering "/admin" as well turns the redirect off.
bool Router::ShouldRedirectToSlashLocked(const std::string& path) const {
    if (path.empty() || path.back() == '/' || routes_.contains(path)) return false;
    return routes_.contains(path + "/");
}

RouteMatch Router::Match(std::string_view target) const {
    RouteMatch m;
    std::optional<SplitTarget> split = SplitRequestTarget(target);
    if (!split) {
        m.kind = RouteMatch::Kind::kBadRequest;
        return m;
    }
    std::optional<std::string> decoded = PercentDecode(split->path);
    if (!decoded) {
        m.kind = RouteMatch::Kind::kBadRequest;
        return m;
    }
    m.query = std::string(split->query);
    m.path = CleanPath(*decoded);

    std::shared_lock lock(mu_);
    // Tested before the unclean-path case so that "/x/../admin" reaches "/admin/" in one redirect
    // instead of two.
    if (ShouldRedirectToSlashLocked(m.path)) {
        m.kind = RouteMatch::Kind::kRedirect;
        m.location = WithQuery(EscapePath(m.path + "/"), m.query);
        return m;
    }
    // The comparison is with the decoded path, not the raw one: "/%61" is served as "/a" without a
    // redirect.
    if (m.path != *decoded) {
        m.kind = RouteMatch::Kind::kRedirect;
        m.location = WithQuery(EscapePath(m.path), m.query);
        return m;
    }
    const Route* route = FindLocked(m.path);
    if (!route) {
        m.kind = RouteMatch::Kind::kNotFound;
        return m;
    }
    m.kind = RouteMatch::Kind::kServe;
    m.pattern = route->first;
    m.handler = &route->second;
    return m;
}

}  // namespace quodex::web
