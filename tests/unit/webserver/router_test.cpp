/*
 * Pins down how request targets are cleaned, matched and redirected, and how patterns are
 * registered. CleanPath and PrefixedPattern are tested directly as string functions. The Router
 * tests register handlers that record a name, pass a raw target to Match, and inspect the
 * RouteMatch: its kind first, then the handler, path and query of a served target or the location
 * of a redirect. Patterns have to be registered before a target is matched against them.
 */
#include "webserver/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace quodex::web {
namespace {

// A trailing slash survives, but a path ending in a dot element gets none: "/a/b/.." gives "/a"
// while "/a/b/../" gives "/a/". Going up from the root stays at the root, and dots inside a longer
// element such as "..a" are ordinary characters.
TEST(CleanPath, ResolvesElementsAndKeepsTrailingSlash) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"a/b/", "/a/b/"},
        {"/a/../b", "/b"},
        {"//x", "/x"},
        {"/a/./b/", "/a/b/"},
        {"/a//b///", "/a/b/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/..", "/"},
        {"/../x", "/x"},
        {"/a/../../b/c/.", "/b/c"},
        {"/./", "/"},
        {"/a/..", "/"},
        {"/abc/def/", "/abc/def/"},
        {"/..a/b..", "/..a/b.."},
        {"/%2e%2e/x", "/%2e%2e/x"},  // no decoding here: the router decodes first
    };
    for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << "in: " << c.in;
}

// Slashes around the prefix are optional, and an empty prefix leaves the route as it is. The
// route's own trailing slash has to survive, since it is what makes the pattern a subtree: "kivo"
// and "/admin/" give "/kivo/admin/".
TEST(PrefixedPattern, JoinsPrefixAndRoute) {
    struct Case {
        std::string prefix;
        std::string route;
        std::string out;
    } cases[] = {
        {"kivo", "/admin/", "/kivo/admin/"},
        {"kivo", "/login", "/kivo/login"},
        {"", "/login", "/login"},
        {"", "/admin/", "/admin/"},
        {"portal/", "/xml/", "/portal/xml/"},
        {"/kivo/", "/php/", "/kivo/php/"},
        {"a/b", "/css/", "/a/b/css/"},
        {"kivo", "/", "/kivo/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrefixedPattern(c.prefix, c.route), c.out) << c.prefix << " + " << c.route;
    }
}

// Each handler appends its name when called, so a match is checked by what it runs.
class RouterTest : public ::testing::Test {
protected:
    // The handler keeps its own copy of the name but writes to `calls` through `this`, so it may
    // run only while the fixture lives. It ignores its context, which is why Run can pass a null
    // one.
    HttpHandler Named(std::string name) {
        return [this, name](std::shared_ptr<HttpContext>) { calls.push_back(name); };
    }
    // The name of the handler `target` runs, "" when it is not served.
    std::string Run(const RouteMatch& m) {
        if (m.kind != RouteMatch::Kind::kServe || m.handler == nullptr) return "";
        // Forgets earlier runs, so the answer comes from this handler alone.
        calls.clear();
        (*m.handler)(nullptr);
        return calls.empty() ? "" : calls.back();
    }

    Router router;
    std::vector<std::string> calls;
};

TEST_F(RouterTest, MatchesByTheMultiplexerRules) {
    // With "/" registered, each well-formed target finds some handler, so kNotFound has no case in
    // this table. Handler names equal their patterns, which lets one result column check both.
    for (const char* p : {"/", "/login", "/admin/", "/admin/deep/", "/php/", "/xml/", "/kivo/admin/"}) {
        ASSERT_TRUE(router.Handle(p, Named(p)));
    }
    using K = RouteMatch::Kind;
    // An empty `path` stands for "same as the target", so a case must spell the path out when the
    // target has a query, an escape or a host.
    struct Case {
        std::string target;
        K kind;
        std::string result;  // kServe: handler name (= pattern); kRedirect: location
        std::string path = "";
        std::string query = "";
    } cases[] = {
        // exact patterns match only themselves
        {"/login", K::kServe, "/login", "/login"},
        {"/login/", K::kServe, "/", "/login/"},
        {"/login/x", K::kServe, "/", "/login/x"},
        {"/loginx", K::kServe, "/"},
        // subtrees, longest first
        {"/admin/", K::kServe, "/admin/"},
        {"/admin/users/7", K::kServe, "/admin/", "/admin/users/7"},
        {"/admin/deep/x", K::kServe, "/admin/deep/"},
        {"/admin/deeper", K::kServe, "/admin/"},
        {"/kivo/admin/a", K::kServe, "/kivo/admin/"},
        {"/kivo/login", K::kServe, "/"},
        {"/nothing/here", K::kServe, "/"},
        {"/", K::kServe, "/"},
        // subtree roots without their slash
        {"/admin", K::kRedirect, "/admin/"},
        {"/admin?x=1&y", K::kRedirect, "/admin/?x=1&y"},
        {"/admin/deep", K::kRedirect, "/admin/deep/"},
        {"/admin/../admin", K::kRedirect, "/admin/"},
        // unclean paths go to their clean form, query kept
        {"/a/../login", K::kRedirect, "/login"},
        {"//login", K::kRedirect, "/login"},
        {"/a/./b/", K::kRedirect, "/a/b/"},
        {"/php//x?q=a%20b", K::kRedirect, "/php/x?q=a%20b"},
        {"/php/%2e%2e/login?q=1", K::kRedirect, "/login?q=1"},
        {"/php/%2E%2E%2Fxml/a", K::kRedirect, "/xml/a"},
        {"/x/../a%20b%3F", K::kRedirect, "/a%20b%3F"},
        {"/x/../caf%C3%A9", K::kRedirect, "/caf%C3%A9"},
        // matched decoded, query left raw
        {"/log%69n?a=%41", K::kServe, "/login", "/login", "a=%41"},
        {"/php/a%2Fb", K::kServe, "/php/", "/php/a/b"},
        {"/php/a+b", K::kServe, "/php/", "/php/a+b"},
        {"http://example.com/xml/dir?p=1", K::kServe, "/xml/", "/xml/dir", "p=1"},
        {"http://example.com", K::kRedirect, "/"},
        // not a path
        {"*", K::kBadRequest, ""},
        {"login", K::kBadRequest, ""},
        {"/php/%zz", K::kBadRequest, ""},
        {"/php/%4", K::kBadRequest, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Decoding comes before cleaning: "/php/%2e%2e/login?q=1" becomes "/php/../login", then
        // "/login", and the query is put back as it came. "/admin/../admin" goes straight to
        // "/admin/" in one redirect, not two. A location is escaped again, so a decoded space and
        // question mark return as "%20" and "%3F" and cannot start a query.
        RouteMatch m = router.Match(c.target);
        ASSERT_EQ(m.kind, c.kind);
        if (c.kind == K::kServe) {
            EXPECT_EQ(m.pattern, c.result);
            EXPECT_EQ(Run(m), c.result);
            EXPECT_EQ(m.path, c.path.empty() ? c.target : c.path);
            EXPECT_EQ(m.query, c.query);
        }
        // Bad requests are judged by their kind alone; their result column stays unread.
        if (c.kind == K::kRedirect) {
            EXPECT_EQ(m.location, c.result);
        }
    }
}

TEST_F(RouterTest, WithoutCatchAllUnmatchedPathsAreNotFound) {
    ASSERT_TRUE(router.Handle("/login", Named("login")));
    ASSERT_TRUE(router.Handle("/admin/", Named("admin")));
    using K = RouteMatch::Kind;
    // A subtree covers its root and what lies below the slash, so "/adminx" is not part of
    // "/admin/". An unclean path is redirected even when its clean form matches nothing; the
    // not-found answer comes with the next request.
    struct Case {
        std::string target;
        K kind;
    } cases[] = {
        {"/", K::kNotFound},
        {"/nothing", K::kNotFound},
        {"/login/", K::kNotFound},
        {"/adminx", K::kNotFound},
        {"/admin", K::kRedirect},
        {"/admin/x", K::kServe},
        {"/a/../nothing", K::kRedirect},
    };
    for (const auto& c : cases) EXPECT_EQ(router.Match(c.target).kind, c.kind) << c.target;
    // The path is filled in even when no pattern matches.
    EXPECT_EQ(router.Match("/nothing").path, "/nothing");
}

TEST_F(RouterTest, ExactPatternBesideItsSubtreeIsNotRedirected) {
    ASSERT_TRUE(router.Handle("/debug/", Named("tree")));
    // The subtree is registered first, so its redirect from "/debug" has to give way to an exact
    // pattern added later.
    ASSERT_TRUE(router.Handle("/debug", Named("exact")));
    EXPECT_EQ(Run(router.Match("/debug")), "exact");
    EXPECT_EQ(Run(router.Match("/debug/")), "tree");
}

TEST_F(RouterTest, DuplicateRegistrationIsRefusedAndKeepsTheFirst) {
    EXPECT_TRUE(router.Handle("/login", Named("first")));
    // A refused registration is reported by the return value, not by an exception, and must leave
    // the first handler in place.
    EXPECT_FALSE(router.Handle("/login", Named("second")));
    EXPECT_EQ(Run(router.Match("/login")), "first");
}

TEST_F(RouterTest, PrefixedTwinsReachTheSameHandlers) {
    const char* routes[] = {"/login", "/admin/", "/php/", "/xml/", "/reload"};
    struct Case {
        std::string prefix;
        // With an empty prefix the twin is the route itself, already registered, so Handle must
        // return false for it and the plain routes keep working.
        bool twins_registered;
    } cases[] = {{"kivo", true}, {"portal/", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("prefix '" + c.prefix + "'");
        Router r;
        for (const char* route : routes) ASSERT_TRUE(r.Handle(route, Named(route)));
        for (const char* route : routes) {
            EXPECT_EQ(r.Handle(PrefixedPattern(c.prefix, route), Named(route)), c.twins_registered) << route;
        }
        // Builds the leading part of a target from the prefix: "portal/" is cut at its slash and
        // gives "/portal", "kivo" has no slash and gives "/kivo". A prefix that starts with a
        // slash would be cut to nothing here, so the cases do not use one.
        std::string p = c.prefix.empty() ? "" : "/" + std::string(c.prefix.substr(0, c.prefix.find('/')));
        EXPECT_EQ(Run(r.Match(p + "/login")), "/login");
        EXPECT_EQ(Run(r.Match(p + "/php/anything/x.php")), "/php/");
        EXPECT_EQ(Run(r.Match(p + "/xml/dir")), "/xml/");
        EXPECT_EQ(r.Match(p + "/admin").location, p + "/admin/");
        if (!c.prefix.empty()) {
            // A prefix counts only at the start of a path, and this router has no "/" pattern to
            // catch the rest.
            EXPECT_EQ(r.Match("/other" + p + "/login").kind, RouteMatch::Kind::kNotFound);
        }
    }
}

TEST_F(RouterTest, InvalidRegistrationsAreProgrammingErrors) {
    EXPECT_THROW(router.Handle("", Named("x")), std::invalid_argument);
    EXPECT_THROW(router.Handle("login", Named("x")), std::invalid_argument);
    EXPECT_THROW(router.Handle("/login", HttpHandler()), std::invalid_argument);
    // The throwing calls must leave nothing behind, above all no "/login" entry with an empty
    // handler.
    EXPECT_EQ(router.Match("/login").kind, RouteMatch::Kind::kNotFound);
}

}  // namespace
}  // namespace quodex::web
