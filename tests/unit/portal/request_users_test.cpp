// Who a request comes from: the portal cookie, the Elastix single sign-on, and the
// administrator check.
#include "webserver/request_users.hpp"

#include <gtest/gtest.h>

#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/cookie_session.hpp"
#include "util/elastix.hpp"
#include "util/program_run.hpp"

namespace quodex::web {
namespace {

using quodex::testing::TempDir;

// Wires real settings, users, session cookies and an Elastix installation made of files into one
// RequestUsers. The members depend on each other through their order of declaration.
class RequestUsersTest : public ::testing::Test {
  protected:
    // Members are initialized in the order they are declared, whatever the order here. The folder
    // must exist before ConfigPath() and Places() use it, and users_of comes last because it is
    // given the other four.
    RequestUsersTest()
        : settings(ConfigPath()),
          sessions(Keys()),
          elastix(Places()),
          users_of(settings, users, sessions, elastix) {
        // ConfigPath() has already written both files while settings was being initialized, so
        // they can be read here.
        EXPECT_FALSE(settings.ReadQuodexConfig());
        EXPECT_FALSE(users.Read((dir.path() / "users.cfg").string()));
        util::ProgramRun run;
        run.program = "/usr/bin/sqlite3";
        run.working_dir = dir.path().string();
        // The extensions of admin and bob have sections in users.cfg; 555, the extension of eve,
        // has none.
        run.args = {
            "acl.db",
            "CREATE TABLE acl_user (name TEXT, md5_password TEXT, extension TEXT);"
            "INSERT INTO acl_user VALUES ('admin', 'x', '201'), ('bob', 'x', '202'), ('eve', 'x', '555');"};
        EXPECT_FALSE(util::RunProgram(run).err);
        for (const auto& [id, user] : {std::pair{"adm", "admin"}, {"bob1", "bob"}, {"eve1", "eve"}}) {
            // The length in front of the name must match it, as in s:3:"bob".
            dir.Write(std::string("sess/sess_") + id,
                      "elastix_user|s:" + std::to_string(std::string(user).size()) + ":\"" + user + "\";");
        }
    }

    // Does more than return a path: it also creates the web folders, users.cfg and quodex.cfg.
    // User 202 has a BaseDir of its own, and section 203 lacks the Extension key.
    std::string ConfigPath() {
        for (const char* d : {"web/images", "web/css", "web/js", "web/php", "web/templates"}) dir.Mkdir(d);
        dir.Write("users.cfg",
                  "[201]\nExtension = 201\nName = Alice\n[202]\nExtension = 202\nBaseDir = /srv/bob\n"
                  "[203]\nName = No extension key\n");
        return dir
            .Write("quodex.cfg", "[Quodex]\nBaseDir = " + (dir.path() / "web").string() +
                                     "\nUsersConfFile = " + (dir.path() / "users.cfg").string() + "\n")
            .string();
    }
    static util::SessionKeys Keys() { return util::SessionKeys::Generate().value; }
    util::ElastixPlaces Places() {
        util::ElastixPlaces p;
        // Session files are in sess, while acl.db is directly in the temporary folder.
        p.session_folders = {(dir.path() / "sess").string()};
        p.db_folder = dir.path().string();
        p.sqlite3 = "/usr/bin/sqlite3";
        return p;
    }

    // Encodes with the same sessions object that users_of decodes with, so the cookie is valid
    // within this test. The result is a complete name=value pair and can be joined to others with
    // "; ".
    std::string Cookie(std::map<std::string, std::string> values) {
        return "OSTREL-Quodex=" + sessions.Encode(values).value;
    }

    // Declared first, so it exists before the members below are built and is destroyed after them.
    quodex::testing::LogCapture logs;
    TempDir dir;
    configs::Settings settings;
    configs::UsersConfig users;
    util::SessionCookies sessions;
    util::ElastixSso elastix;
    RequestUsers users_of;
};

TEST_F(RequestUsersTest, GetUserData) {
    const std::string web = (dir.path() / "web").string();
    // One extra character at the end is enough to make the cookie value invalid.
    const std::string tampered = Cookie({{"Exten", "201"}}) + "x";
    const std::string invalid = "(Decode) the cookie value is not valid";
    struct Case {
        const char* name;
        std::string cookies;
        std::string extension;  // of the returned record
        // Without a known user the record still carries the portal's BaseDir. Only a cookie that
        // cannot be decoded, with no Elastix user to replace it, leaves this empty.
        std::string base_dir;
        std::string error;
    } cases[] = {
        {"no cookie", "", "", web, "(GetUserData) envalid extension"},
        {"user 201", Cookie({{"Exten", "201"}}), "201", web, ""},
        {"own BaseDir", Cookie({{"Exten", "202"}}), "202", "/srv/bob", ""},
        {"unknown extension", Cookie({{"Exten", "999"}}), "", web, "(GetUserData) envalid extension"},
        {"section without Extension", Cookie({{"Exten", "203"}}), "", web, "(GetUserData) envalid extension"},
        {"administrator only", Cookie({{"User", "admin"}}), "", web, "(GetUserData) envalid extension"},
        {"tampered", tampered, "", "", "(GetUserData) " + invalid},
        // The Elastix user's extension wins over the cookie's, with no fall-back to it.
        {"Elastix wins", Cookie({{"Exten", "201"}}) + "; elastixSession=bob1", "202", "/srv/bob", ""},
        {"Elastix extension unknown", Cookie({{"Exten", "201"}}) + "; elastixSession=eve1", "", web,
         "(GetUserData) envalid extension"},
        {"Elastix and a tampered cookie", tampered + "; elastixSession=bob1", "202", "/srv/bob", invalid},
        {"broken Elastix session, cookie used",
         Cookie({{"Exten", "201"}}) + "; elastixSession=../sess/sess_bob1", "201", web, ""},
    };
    for (const auto& c : cases) {
        // For "Elastix wins" the session bob1 names bob, acl.db gives him 202, and section 202
        // supplies /srv/bob, so the 201 in the cookie is not used. The session eve1 leads to 555,
        // which has no section, and that is an error rather than a return to 201. A session
        // identifier with a slash finds no session, so there the cookie decides.
        auto got = users_of.GetUserData(c.cookies);
        EXPECT_EQ(got.value.Extension, c.extension) << c.name;
        EXPECT_EQ(got.value.BaseDir, c.base_dir) << c.name;
        // An error does not always mean an empty record: with a valid Elastix session the tampered
        // cookie is still reported, but the record of 202 is returned.
        EXPECT_EQ(got.err.text(), c.error) << c.name;
    }
}

TEST_F(RequestUsersTest, IsAdmin) {
    struct Case {
        const char* name;
        std::string cookies;
        bool admin;
    } cases[] = {
        {"no cookie", "", false},
        {"administrator session", Cookie({{"User", "admin"}}), true},
        {"case matters", Cookie({{"User", "Admin"}}), false},
        {"user session", Cookie({{"Exten", "201"}}), false},
        {"tampered", Cookie({{"User", "admin"}}) + "x", false},
        {"Elastix admin without cookie", "elastixSession=adm", true},
        {"Elastix user", "elastixSession=bob1", false},
    };
    // The name must be exactly "admin", from the cookie or from the Elastix session. An extension
    // alone, as for 201, gives no such right.
    for (const auto& c : cases) EXPECT_EQ(users_of.IsAdmin(c.cookies), c.admin) << c.name;

    EXPECT_FALSE(RequestUsers::NeedsBlocking(Cookie({{"User", "admin"}})));
    // An Elastix session calls for a database query in a child process, whereas the portal cookie
    // is decoded in memory. The answer depends on the cookie header alone; no session x exists
    // here.
    EXPECT_TRUE(RequestUsers::NeedsBlocking("a=b; elastixSession=x"));
}

}  // namespace
}  // namespace quodex::web
