// Elastix single sign-on against fixture session files and a fixture acl.db read by the real
// sqlite3 program.
#include "util/elastix.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/program_run.hpp"

namespace quodex::util {
namespace {

using quodex::testing::TempDir;

// Both the fixture database and the code under test use this program, so these tests need it
// installed at this path.
const std::string kSqlite3 = "/usr/bin/sqlite3";

// MD5 in hexadecimal, computed by another program.
std::string Md5Hex(const std::string& text) {
    ProgramRun run;
    run.program = "/usr/bin/md5sum";
    // The text is sent without a newline, because md5sum hashes each byte it reads and a line end
    // would change the digest.
    run.input = text;
    auto out = RunProgram(run);
    EXPECT_TRUE(out.ok()) << out.err.text();
    // md5sum prints the digest, then spaces and a file name. The first 32 characters are the
    // digest alone. A failed run yields a shorter or empty string here instead of throwing, since
    // substr starts at 0.
    return out.value.out.substr(0, 32);
}

// Each test gets its own temporary folder with two session folders and a filled acl.db. Session()
// adds session files, and Places() tells ElastixSso where everything is.
class ElastixTest : public ::testing::Test {
  protected:
    ElastixTest() {
        dir.Mkdir("s1");
        dir.Mkdir("s2");
        dir.Mkdir("db");
        ProgramRun run;
        run.program = kSqlite3;
        // The database is named relative to this folder, so acl.db is created in db and not in the
        // session folders.
        run.working_dir = (dir.path() / "db").string();
        // The quote in o'brien is doubled for SQL. The row 'o' with 999 is a trap: a lookup that
        // cuts the name at the quote would return 999 instead of 202. The user noext has a row but
        // an empty extension.
        run.args = {
            "acl.db",
            "CREATE TABLE acl_user (id INTEGER PRIMARY KEY, name TEXT, description TEXT, md5_password TEXT,"
            " extension TEXT);"
            "INSERT INTO acl_user (name, md5_password, extension) VALUES"
            " ('admin', '" +
                Md5Hex("elastix-secret") +
                "', ''),"
                " ('alice', 'x', '201'),"
                " ('o''brien', 'x', '202'),"
                " ('o', 'x', '999'),"
                " ('noext', 'x', '');"};
        auto made = RunProgram(run);
        EXPECT_TRUE(made.ok()) << made.err.text();
    }

    ElastixPlaces Places() const {
        ElastixPlaces p;
        // One folder ends in a slash and the other does not, so both spellings must lead to the
        // session files. The order counts too, as s1 is searched before s2.
        p.session_folders = {(dir.path() / "s1").string() + "/", (dir.path() / "s2").string()};
        p.db_folder = (dir.path() / "db").string();
        p.sqlite3 = kSqlite3;
        return p;
    }

    // A PHP session file naming `user` as elastix_user.
    void Session(const std::string& folder, const std::string& id, const std::string& user) const {
        // PHP writes a string as its length in bytes and then the quoted text, so alice becomes
        // s:5:"alice" and o'brien becomes s:7:"o'brien".
        dir.Write(folder + "/sess_" + id,
                  "elastix_lang|s:2:\"en\";elastix_user|s:" + std::to_string(user.size()) + ":\"" + user +
                      "\";elastix_pass|s:3:\"abc\";");
    }

    TempDir dir;
};

TEST(ElastixHelpers, SessionIdentifiers) {
    for (const char* ok : {"abc", "ABC123", "a,b-c", "9"}) EXPECT_TRUE(IsSessionId(ok)) << ok;
    // Separators, dots, blanks, percent signs and the empty string are all refused, so an
    // identifier cannot name a path outside the session folder.
    for (const char* bad : {"", "..", "a/b", "../sess", "a.b", "a b", "a%2f", "a\\b"}) {
        EXPECT_FALSE(IsSessionId(bad)) << bad;
    }
}

TEST(ElastixHelpers, UserNameInTheSessionFile) {
    struct Case {
        std::string content;
        std::optional<std::string> user;
    } cases[] = {
        {"elastix_user|s:5:\"alice\";", "alice"},
        {"x|s:1:\"y\";elastix_user|s:7:\"o'brien\";elastix_user|s:3:\"bob\";", "o'brien"},
        {"elastix_user|s:0:\"\";", std::nullopt},
        {"elastix_user|i:5;", std::nullopt},
        {"elastix_user|s:x:\"alice\";", std::nullopt},
        {"elastix_user|s:5:\"alice\"", std::nullopt},
        {"", std::nullopt},
    };
    // The first elastix_user entry wins over a later one. An empty name, a value that is not a
    // string, an unreadable length and a missing final semicolon all count as no user.
    for (const auto& c : cases) EXPECT_EQ(FindElastixUser(c.content), c.user) << c.content;
}

TEST(ElastixHelpers, SqlStringLiteral) {
    EXPECT_EQ(SqlStringLiteral("alice"), "'alice'");
    EXPECT_EQ(SqlStringLiteral("o'brien"), "'o''brien'");
    // Doubling each quote keeps the whole input inside one literal, so the OR stays part of the
    // text that is compared.
    EXPECT_EQ(SqlStringLiteral("x' OR '1'='1"), "'x'' OR ''1''=''1'");
    EXPECT_EQ(SqlStringLiteral(""), "''");
}

TEST_F(ElastixTest, SessionLookups) {
    Session("s1", "alice1", "alice");
    Session("s2", "alice1", "noext");  // the first folder wins
    Session("s2", "quote2", "o'brien");
    // There is no acl_user row for nobody, while noext has one with an empty extension. Both must
    // end in the same error.
    Session("s1", "none3", "nobody");
    Session("s1", "blank4", "noext");
    dir.Write("s1/sess_nouser5", "elastix_lang|s:2:\"en\";");
    dir.Write("sess_outside", "elastix_user|s:5:\"alice\";");  // beside the folders, not in them
    ElastixSso sso(Places());

    struct Case {
        std::string cookie;
        std::string user;
        std::string extension;
        std::string error;
    } cases[] = {
        {"elastixSession=alice1", "alice", "201", ""},
        {"a=b; elastixSession=quote2", "o'brien", "202", ""},
        {"elastixSession=none3", "nobody", "",
         "No sessions where found, No Elastix user Extension was found"},
        {"elastixSession=blank4", "noext", "",
         "No sessions where found, No Elastix user Extension was found"},
        {"elastixSession=nouser5", "", "", "No sessions where found, No Elastix username was found"},
        {"elastixSession=missing", "", "", "No sessions where found"},
        {"elastixSession=../sess_outside", "", "", "No sessions where found"},
        {"elastixSession=..%2fsess_outside", "", "", "No sessions where found"},
        {"elastixSession=../s1/sess_alice1", "", "", "No sessions where found"},
        {"elastixSession=..", "", "", "No sessions where found"},
        {"OSTREL-Quodex=x", "", "", "No sessions where found, http: named cookie not present"},
    };
    for (const auto& c : cases) {
        // A lookup that stops halfway keeps what it has found: none3 still reports the user
        // nobody, with an empty extension. Each later failure is appended to the first message
        // after a comma.
        ElastixSession s = sso.GetElastixSession(c.cookie);
        EXPECT_EQ(s.user, c.user) << c.cookie;
        EXPECT_EQ(s.extension, c.extension) << c.cookie;
        EXPECT_EQ(s.err.text(), c.error) << c.cookie;
    }
}

TEST_F(ElastixTest, AdministratorPassword) {
    ElastixSso sso(Places());
    EXPECT_TRUE(sso.IsElastixAdmin("elastix-secret"));
    EXPECT_FALSE(sso.IsElastixAdmin("Elastix-secret"));
    EXPECT_FALSE(sso.IsElastixAdmin(""));

    ElastixPlaces no_db = Places();
    // The folder s1 exists but holds no acl.db. The sqlite3 program by default creates a database
    // file it cannot find, hence the check that none appears.
    no_db.db_folder = (dir.path() / "s1").string();
    EXPECT_FALSE(ElastixSso(no_db).IsElastixAdmin("elastix-secret"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "s1" / "acl.db")) << "no database is created";
}

TEST_F(ElastixTest, Sqlight3) {
    ElastixSso sso(Places());
    std::string db = (dir.path() / "db").string();
    // The rows with an empty extension, admin and noext, are filtered out. The line end after 999
    // is missing from the result because the output is trimmed.
    auto rows =
        sso.Sqlight3(db, "acl.db", "SELECT extension FROM acl_user WHERE extension <> '' ORDER BY 1;");
    EXPECT_FALSE(rows.err);
    EXPECT_EQ(rows.value, "201\n202\n999") << "trimmed output";
    EXPECT_EQ(sso.Sqlight3(db, "acl.db", "SELECT nonsense FROM acl_user;").err.text(), "exit status 1");

    ElastixPlaces missing = Places();
    // An empty program path stands for a sqlite3 that was not found.
    missing.sqlite3.clear();
    ElastixSso without(missing);
    EXPECT_EQ(without.Sqlight3(db, "acl.db", "SELECT 1;").err.text(), "Sqlight3 is not installed");
    Session("s1", "alice1", "alice");
    // The session file itself is found and read; the lookup fails only when the extension has to
    // come from the database.
    EXPECT_EQ(without.GetElastixSession("elastixSession=alice1").err.text(),
              "No sessions where found, Sqlight3 is not installed");
    // The administrator check has no error to return, so a database it cannot query means no.
    EXPECT_FALSE(without.IsElastixAdmin("elastix-secret"));
}

TEST(ElastixPattern, Compiles) {
    // The returned Error is false when it holds no error.
    EXPECT_FALSE(ElastixSso::CheckPattern());
}

}  // namespace
}  // namespace quodex::util
