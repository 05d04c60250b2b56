// The index page, logout, the user and administrator logins, and the Elastix single sign-on,
// over HTTP.
#include <gtest/gtest.h>

#include "portal_fixture.hpp"

namespace quodex::testing {
namespace {

const std::string kDeleted =
    "OSTREL-Quodex=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; SameSite=Lax";
const std::string kMethod = "This Method is not defined/supported by our application\n";

TEST_F(PortalTest, IndexLoginAndLogout) {
    // Without a session: to the login page, and the browser drops whatever cookie it had.
    for (const char* target : {"/", "/anything/else"}) {
        auto r = Get(target);
        EXPECT_EQ(r.status, 302) << target;
        EXPECT_EQ(r.headers["location"], "/kivo/login") << target;
        EXPECT_EQ(r.headers["set-cookie"], kDeleted) << target;
    }

    auto page = Get("/kivo/login");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>LOGIN kivo de 8123</html>");
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.headers["set-cookie"], kDeleted) << "showing the login page ends the session";

    // A program logs in without the submit button and keeps the cookie.
    auto login = PostForm("/login", "username=201&password=pw201");
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "");
    std::string set = login.headers["set-cookie"];
    EXPECT_NE(set.find("; Path=/; Expires="), std::string::npos) << set;
    EXPECT_NE(set.find("; Max-Age=2592000; HttpOnly; SameSite=Lax"), std::string::npos) << set;
    std::string cookie = "OSTREL-Quodex=" + SessionCookieSet(login).value();

    auto index = Get("/", {{"Cookie", cookie}});
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>INDEX 201 Alice [fr] 8123 kivo SIP/201</html>");
    EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(index.headers.count("set-cookie"), 0u);

    auto post = Get("/", {{"Cookie", cookie}}, "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, kMethod);

    // The login page's button: back to the portal.
    auto button = PostForm("/kivo/login", "username=201&password=pw201&Login=Login");
    EXPECT_EQ(button.status, 302);
    EXPECT_EQ(button.headers["location"], "/kivo");

    auto logout = Get("/kivo/logout", {{"Cookie", cookie}});
    EXPECT_EQ(logout.status, 302);
    EXPECT_EQ(logout.headers["location"], "/kivo/login");
    EXPECT_EQ(logout.headers["set-cookie"], kDeleted);
}

TEST_F(PortalTest, LoginAnswers) {
    struct Case {
        const char* form;
        int status;
        std::string body;
    } cases[] = {
        {"username=&password=x", 401, "Empty Username / Password\n"},
        {"username=201", 401, "Empty Username / Password\n"},
        {"username=999&password=x", 401, "Bad Username / Password\n"},
        {"username=201&password=PW201", 401, "Bad Username / Password\n"},
        // A users-file password is the only one: the voicemail password does not count then.
        {"username=201&password=1111", 401, "Bad Username / Password\n"},
        {"username=203&password=pw203", 401, "Bad Username / Password\n"},  // no Extension key
        // Without a users-file password the voicemail password counts, in any voicemail context.
        {"username=202&password=4321", 200, ""},
        {"username=202&password=432", 401, "Bad Username / Password\n"},
        {"username=201&password=pw201&Login=login", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = PostForm("/login", c.form);
        EXPECT_EQ(r.status, c.status) << c.form;
        EXPECT_EQ(r.body, c.body) << c.form;
        EXPECT_EQ(SessionCookieSet(r).has_value(), c.status == 200) << c.form;
        if (c.status == 401) {
            EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.form;
        }
    }
    // The form may come in the query as well.
    EXPECT_EQ(Get("/login?username=201&password=pw201", {}, "POST").status, 200);
    for (const char* method : {"PUT", "DELETE"}) {
        auto r = Get("/login", {}, method);
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.body, kMethod) << method;
    }
}

TEST_F(PortalTest, CookiesThatNoLongerVerify) {
    std::string cookie = LoginCookie("201", "pw201");
    std::string tampered = cookie;
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    // A restart draws new keys: a cookie written with other keys stands for one from before it.
    util::SessionCookies previous_process(util::SessionKeys::Generate().value);
    std::string before_restart = "OSTREL-Quodex=" + previous_process.Encode({{"Exten", "201"}}).value;
    // Written with this process's keys 31 days ago.
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    util::SessionCookies month_ago(session_keys, [&] { return now.count() - 31 * 24 * 3600; });
    std::string expired = "OSTREL-Quodex=" + month_ago.Encode({{"Exten", "201"}}).value;

    const std::string invalid = "(Decode) the cookie value is not valid";
    struct Case {
        std::string cookie, error;
    } cases[] = {
        {tampered, invalid},
        {before_restart, invalid},
        {"OSTREL-Quodex=garbage", invalid},
        {expired, "(Decode) the cookie has expired"},
    };
    for (const auto& c : cases) {
        auto r = Get("/", {{"Cookie", c.cookie}});
        EXPECT_EQ(r.status, 302) << c.cookie;
        EXPECT_EQ(r.headers["location"], "/kivo/login");
        EXPECT_EQ(r.headers["set-cookie"], kDeleted);

        // A login replaces the cookie instead of refusing it: after a restart the app logs in
        // again with whatever cookie it still holds.
        auto login = PostForm("/login", "username=201&password=pw201", {{"Cookie", c.cookie}});
        EXPECT_EQ(login.status, 200) << login.body;
        auto fresh = SessionCookieSet(login);
        ASSERT_TRUE(fresh && !fresh->empty());
        EXPECT_EQ(Get("/", {{"Cookie", "OSTREL-Quodex=" + *fresh}}).status, 200) << c.error;
        auto admin =
            PostForm("/adminlogin", "username=admin&password=adminpw&Login=Login", {{"Cookie", c.cookie}});
        EXPECT_EQ(admin.status, 302);
        EXPECT_EQ(Get("/admin/", {{"Cookie", "OSTREL-Quodex=" + SessionCookieSet(admin).value_or("")}})
                      .headers["location"],
                  "/admin/index.php")
            << c.error;
    }
    EXPECT_EQ(Get("/", {{"Cookie", cookie}}).status, 200) << "the untouched cookie still works";
}

// After a logout the cookie opens nothing any more: not the portal, not the administrator pages,
// and not the WebSocket endpoint, which asks the same request_users() for every message.
TEST_F(PortalTest, LogoutEndsTheSessionForGood) {
    std::string cookie = LoginCookie("201", "pw201");
    std::string other_login = LoginCookie("201", "pw201");  // the app, say
    ASSERT_EQ(Get("/", {{"Cookie", cookie}}).status, 200);
    EXPECT_EQ(Get("/kivo/logout", {{"Cookie", cookie}}).headers["set-cookie"], kDeleted);

    auto index = Get("/", {{"Cookie", cookie}});
    EXPECT_EQ(index.status, 302);
    EXPECT_EQ(index.headers["location"], "/kivo/login");
    EXPECT_EQ(Get("/php/env.php", {{"Cookie", cookie}}).status, 403);
    auto user = portal->request_users().GetUserData(cookie);
    EXPECT_TRUE(user.err);
    EXPECT_NE(user.err.text().find("the session was logged out"), std::string::npos) << user.err.text();
    EXPECT_EQ(Get("/", {{"Cookie", other_login}}).status, 200) << "another login of the same user lives on";
    EXPECT_FALSE(portal->request_users().GetUserData(other_login).err);

    std::string admin = AdminCookie();
    ASSERT_TRUE(portal->request_users().IsAdmin(admin));
    Get("/kivo/logout", {{"Cookie", admin}});
    EXPECT_FALSE(portal->request_users().IsAdmin(admin));
    EXPECT_EQ(Get("/admin/", {{"Cookie", admin}}).headers["location"], "/kivo/adminlogin");

    // Logging in again with the logged-out cookie gives a fresh one.
    auto again = PostForm("/login", "username=201&password=pw201", {{"Cookie", cookie}});
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(Get("/", {{"Cookie", "OSTREL-Quodex=" + SessionCookieSet(again).value_or("")}}).status, 200);
}

// Every portal answer forbids framing and carries the content policy; pages that depend on who
// asks are not stored. Public static files may be cached.
TEST_F(PortalTest, SecurityAndCachingHeaders) {
    std::string user = LoginCookie("201", "pw201");
    std::string bob = LoginCookie("202", "4321");
    std::string admin = AdminCookie();
    struct Case {
        std::string target, cookie, method;
        int status;
        bool private_page;
    } cases[] = {
        {"/kivo/login", "", "GET", 200, true},
        {"/login?username=201&password=pw201", "", "POST", 200, true},
        {"/login?username=201&password=bad", "", "POST", 401, true},
        {"/adminlogin", "", "GET", 200, true},
        {"/", "", "GET", 302, true},
        {"/", user, "GET", 200, true},
        {"/php/env.php", user, "GET", 200, true},
        {"/admin/info.php", admin, "GET", 200, true},
        {"/xml/dir.xml", "", "GET", 400, true},
        {"/css/site.css", bob, "GET", 200, true},  // from the user's own folder
        {"/kivo/logout", user, "GET", 302, true},
        {"/css/site.css", "", "GET", 200, false},
        {"/js/digits.txt", "", "HEAD", 200, false},
        {"/js/nothing.js", "", "GET", 404, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + (c.cookie.empty() ? "" : " with a cookie"));
        auto r = Get(c.target, {{"Cookie", c.cookie}}, c.method);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.headers["x-frame-options"], "DENY");
        const std::string& policy = r.headers["content-security-policy"];
        for (const char* part : {"default-src 'self'", "script-src 'self'", "style-src 'self'",
                                 "frame-ancestors 'none'", "object-src 'none'"}) {
            EXPECT_NE(policy.find(part), std::string::npos) << policy;
        }
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
        EXPECT_EQ(r.headers["cache-control"], c.private_page ? "no-store" : "");
    }
}

// Guessing passwords: a few failures are free, then each one makes the next try wait (429 with
// Retry-After, the password not even checked), per address and per account; a success clears.
TEST_F(PortalTest, FailedLoginsMakeTheNextTryWait) {
    struct Login {
        const char* route;
        std::string account, bad, good;
    } logins[] = {
        {"/login", "201", "username=201&password=guess-pw", "username=201&password=pw201"},
        {"/kivo/adminlogin", "admin", "username=admin&password=guess-pw", "username=admin&password=adminpw"},
    };
    const HttpHeaders form = {{"Content-Type", "application/x-www-form-urlencoded"}};
    int next_address = 10;
    for (const auto& l : logins) {
        SCOPED_TRACE(l.route);
        const std::string from = "127.0.0." + std::to_string(next_address++);
        auto attempt = [&](const std::string& body, const std::string& address) {
            return Get(l.route, form, "POST", body, address);
        };
        for (int i = 1; i <= 6; ++i) EXPECT_EQ(attempt(l.bad, from).status, 401) << "failure " << i;
        // The sixth failure started a wait of a second: even the right password waits.
        auto refused = attempt(l.good, from);
        EXPECT_EQ(refused.status, 429);
        EXPECT_EQ(refused.headers["retry-after"], "1");
        EXPECT_EQ(refused.body, "Too many failed logins; try again in 1s\n");
        EXPECT_FALSE(SessionCookieSet(refused));

        login_clock_ms += 1000;
        auto passed = attempt(l.good, from);
        EXPECT_EQ(passed.status, 200) << passed.body;
        EXPECT_TRUE(SessionCookieSet(passed));
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(attempt(l.bad, from).status, 401) << "counted afresh, " << i;

        // The account waits whatever address tries it; other accounts from there do not.
        for (int i = 0; i < 2; ++i) attempt(l.bad, "127.0.0." + std::to_string(next_address++));
        const std::string elsewhere = "127.0.0." + std::to_string(next_address++);
        EXPECT_EQ(attempt(l.good, elsewhere).status, 429);
        EXPECT_EQ(Get("/login", form, "POST", "username=202&password=4321", elsewhere).status, 200);
        login_clock_ms += 4000;
        attempt(l.good, elsewhere);
    }
    // Each failure is logged with the address and the name tried; the passwords never are.
    EXPECT_GE(logs.Count("(LoginHandler) failed login from 127.0.0.10 as \"201\""), 6u);
    EXPECT_EQ(
        logs.Count("(AdminLoginHandler) failed login from 127.0.0.14 as \"admin\"; the next try waits 1s"),
        1u);
    for (const auto& line : logs.Lines()) {
        EXPECT_EQ(line.find("guess-pw"), std::string::npos) << line;
        EXPECT_EQ(line.find("pw201"), std::string::npos) << line;
    }
}

TEST_F(PortalTest, AdministratorLogin) {
    struct Case {
        const char* form;
        int status;
        std::string body;
    } cases[] = {
        {"username=admin&password=", 401, "Empty Username / Password\n"},
        {"username=Admin&password=adminpw", 401, "Bad Username / Password\n"},
        {"username=201&password=pw201", 401, "Bad Username / Password\n"},
        {"username=admin&password=wrong", 401, "Bad Username / Password\n"},
        {"username=admin&password=adminpw", 200, ""},
        {"username=admin&password=elastix-pw", 200, ""},  // the Elastix administrator's password
    };
    for (const auto& c : cases) {
        auto r = PostForm("/adminlogin", c.form);
        EXPECT_EQ(r.status, c.status) << c.form;
        EXPECT_EQ(r.body, c.body) << c.form;
    }
    auto button = PostForm("/kivo/adminlogin", "username=admin&password=adminpw&Login=Login");
    EXPECT_EQ(button.status, 302);
    EXPECT_EQ(button.headers["location"], "/kivo/admin");

    auto page = Get("/adminlogin", {{"Cookie", LoginCookie("201", "pw201")}});
    EXPECT_EQ(page.body, "<html>ADMIN LOGIN kivo de</html>");
    EXPECT_EQ(page.headers.count("set-cookie"), 0u) << "the administrator login page keeps the session";
    EXPECT_EQ(Get("/adminlogin", {}, "PUT").body, kMethod);

    // Without an AdminPassword no password opens it, the empty one included.
    WriteConfig("AdminPassword =\n");
    Reread();
    for (const char* form : {"username=admin&password=adminpw", "username=admin&password=%20"}) {
        EXPECT_EQ(PostForm("/adminlogin", form).status, 401) << form;
    }
    EXPECT_EQ(PostForm("/adminlogin", "username=admin&password=elastix-pw").status, 200);
}

TEST_F(PortalTest, AdministratorPages) {
    // Only an administrator session passes; everyone else is sent to the administrator login.
    for (const std::string& cookie : {std::string(), LoginCookie("201", "pw201")}) {
        auto r = Get("/admin/", {{"Cookie", cookie}});
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.headers["location"], "/kivo/adminlogin");
        EXPECT_EQ(r.headers["set-cookie"], kDeleted);
    }
    std::string admin = AdminCookie();
    auto bare = Get("/admin/", {{"Cookie", admin}});
    EXPECT_EQ(bare.status, 302);
    EXPECT_EQ(bare.headers["location"], "/admin/index.php");
    EXPECT_EQ(Get("/kivo/admin/", {{"Cookie", admin}}).headers["location"], "/kivo/admin/index.php");

    auto info = Get("/kivo/admin/info.php?x=1", {{"Cookie", admin}});
    EXPECT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.body, "{\"cwd\":\"" + std::filesystem::canonical(dir.path() / "web/admin").string() +
                             "\",\"query\":\"x=1\",\"digest\":false,\"script\":\"info.php\"}")
        << "no identity query and no digests for administrator pages";

    // The administrator may also re-read the configuration.
    EXPECT_EQ(Get("/reload", {{"Cookie", admin}}).status, 200);
    EXPECT_EQ(reloads, 1);
}

TEST_F(PortalTest, ElastixSingleSignOn) {
    // The Elastix user's extension is used without any portal cookie, and survives a logout.
    auto index = Get("/", {{"Cookie", "elastixSession=bobsess"}});
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body.rfind("open " + (dir.path() / "bob/templates/index.html").string(), 0), 0u)
        << "user 202 has a BaseDir without templates: " << index.body;
    EXPECT_EQ(Get("/kivo/logout", {{"Cookie", "elastixSession=bobsess"}}).status, 302);
    EXPECT_EQ(Get("/", {{"Cookie", "elastixSession=bobsess"}}).status, 200);

    // A name with a quote is looked up as one value; it wins over the cookie's user.
    auto quoted = Get("/", {{"Cookie", LoginCookie("202", "4321") + "; elastixSession=quote-1"}});
    EXPECT_EQ(quoted.body, "<html>INDEX 201 Alice [fr] 8123 kivo SIP/201</html>");

    // Session identifiers that could leave the session folder are not read at all.
    dir.Write("sess_outside", "elastix_user|s:3:\"bob\";");
    for (const char* id : {"../sess_outside", "..%2Fsess_outside", ".."}) {
        EXPECT_EQ(Get("/", {{"Cookie", std::string("elastixSession=") + id}}).status, 302) << id;
    }

    // The Elastix administrator is the portal's administrator.
    auto admin = Get("/admin/", {{"Cookie", "elastixSession=adminsess"}});
    EXPECT_EQ(admin.status, 302);
    EXPECT_EQ(admin.headers["location"], "/admin/index.php");
}

}  // namespace
}  // namespace quodex::testing
