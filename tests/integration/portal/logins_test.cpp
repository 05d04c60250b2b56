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

        auto login = PostForm("/login", "username=201&password=pw201", {{"Cookie", c.cookie}});
        EXPECT_EQ(login.status, 403);
        EXPECT_EQ(login.body, "(LoginHandler) Very unlikely: " + c.error + "\n");
        EXPECT_FALSE(SessionCookieSet(login));
    }
    EXPECT_EQ(Get("/", {{"Cookie", cookie}}).status, 200) << "the untouched cookie still works";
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
