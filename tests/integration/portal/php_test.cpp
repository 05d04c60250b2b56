// User pages through the real php-cgi: identity query, digests, CGI variables, the script's
// folder, refusals and failures; and the internal runs.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "portal_fixture.hpp"

namespace quodex::testing {
namespace {

namespace json = boost::json;

json::object ParseObject(const HttpReply& r) {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.status << " " << r.body;
    return v.is_object() ? v.as_object() : json::object{};
}

std::string Str(const json::object& o, const char* section, const char* key) {
    const json::value* s = o.if_contains(section);
    if (!s || !s->is_object()) return "<none>";
    const json::value* v = s->as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "<none>";
}

TEST_F(PortalTest, UserPageGetsTheIdentityAndTheDigests) {
    std::string cookie = LoginCookie("201", "pw201");
    // The query claims exten=999 and user_id=1, and both digest headers are forged, so the checks
    // below can tell replaced values from ones passed through.
    auto r =
        Get("/kivo/php/env.php?zz=last&exten=999&user_id=1&aa=first", {{"Cookie", cookie},
                                                                       {"Content-MD5", "forged-md5"},
                                                                       {"Content-Hash", "forged-hash"},
                                                                       {"Proxy", "http://evil.example:3128"},
                                                                       {"X-Custom", "kept"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    json::object o = ParseObject(r);

    // The client's identity keys are replaced, the others kept, all sorted by key.
    const std::string query =
        "aa=first&context=from-internal&exten=201&language=fr&mobile=0612+345&name=Alice&terminal=SIP%2F201"
        "&user_id=201&zz=last";
    // Both exten=999 and user_id=1 become 201. The other identity values come from the user's
    // entry in users.cfg, form-encoded: "0612 345" turns into 0612+345 and SIP/201 into SIP%2F201.
    EXPECT_EQ(Str(o, "server", "QUERY_STRING"), query);
    // The rewritten query stands here too, so a script that parses the URI itself does not meet
    // the identity keys the client sent.
    EXPECT_EQ(Str(o, "server", "REQUEST_URI"), "/kivo/php/env.php?" + query);
    EXPECT_EQ(Str(o, "server", "SCRIPT_NAME"), "/kivo/php/env.php");
    EXPECT_EQ(Str(o, "server", "PATH_INFO"), "");
    // A bare name is enough because the script runs with its own folder as working directory,
    // checked through cwd below. Both digests also cover this name, after the extension number.
    EXPECT_EQ(Str(o, "server", "SCRIPT_FILENAME"), "env.php");
    EXPECT_EQ(Str(o, "server", "PHP_DOCUMENT_ROOT"), web() + "/php");
    EXPECT_EQ(Str(o, "server", "REDIRECT_STATUS"), "200");
    EXPECT_EQ(Str(o, "server", "GATEWAY_INTERFACE"), "CGI/1.1");
    EXPECT_EQ(Str(o, "server", "REMOTE_ADDR"), "127.0.0.1");
    EXPECT_EQ(Str(o, "server", "HTTP_X_CUSTOM"), "kept");
    EXPECT_EQ(Str(o, "server", "HTTP_PROXY"), "<none>") << "a client cannot set the scripts' proxy";
    // An HMAC with SHA-512 has 64 bytes, written as 128 hex digits; the forged header values are
    // far shorter and would fail on length alone.
    EXPECT_EQ(Str(o, "server", "HTTP_CONTENT_MD5").size(), 128u);
    EXPECT_EQ(Str(o, "server", "HTTP_CONTENT_HASH").size(), 128u);
    EXPECT_EQ(o["cwd"].as_string(), std::filesystem::canonical(dir.path() / "web/php").string());
    // The script recomputes both digests with the installation's keys.
    EXPECT_TRUE(o["digest_ok"].as_bool()) << r.body;

    // The request body is the script's standard input.
    auto post = Get("/php/env.php", {{"Cookie", cookie}, {"Content-Type", "text/plain"}}, "POST",
                    "line one\nline two");
    json::object p = ParseObject(post);
    EXPECT_EQ(p["input"].as_string(), "line one\nline two");
    // Two lines of 8 characters and the newline between them make 17.
    EXPECT_EQ(Str(p, "server", "CONTENT_LENGTH"), "17");
    EXPECT_EQ(Str(p, "server", "CONTENT_TYPE"), "text/plain");
    EXPECT_EQ(Str(p, "server", "REQUEST_METHOD"), "POST");

    // Another user runs the scripts of the user's own folder.
    auto bob = Get("/php/env.php", {{"Cookie", LoginCookie("202", "4321")}});
    json::object b = ParseObject(bob);
    // The same script text lies in bob/php, so this answer differs only through the user: the
    // digest is recomputed over 202 and env.php instead of 201 and env.php.
    EXPECT_EQ(Str(b, "get", "exten"), "202");
    EXPECT_EQ(Str(b, "server", "PHP_DOCUMENT_ROOT"), (dir.path() / "bob/php").string());
    EXPECT_TRUE(b["digest_ok"].as_bool());
}

TEST_F(PortalTest, OnlyTheScriptFolderIsReachable) {
    std::string cookie = LoginCookie("201", "pw201");
    // A subfolder names the script of the folder itself.
    auto sub = Get("/php/sub/env.php", {{"Cookie", cookie}});
    EXPECT_EQ(sub.status, 200);
    // The fixture also puts a script at web/php/sub/env.php that prints plain text. Had it run,
    // the body would not parse as JSON.
    EXPECT_EQ(Str(ParseObject(sub), "server", "SCRIPT_FILENAME"), "env.php");

    // The targets climb with plain, percent-encoded and mixed-case dots and slashes, with a
    // backslash, and through an existing subfolder; the last one cuts the name with an encoded
    // zero byte. The files aimed at exist, so a path that got through would find something to
    // show.
    for (const char* target :
         {"/php/../secret.php", "/php/%2e%2e/secret.php", "/php/..%2fsecret.php", "/php/%2E%2E%2Fsecret.php",
          "/php/sub%2f..%2f..%2fsecret.php", "/kivo/php/..%2f..%2fsecret.php", "/php/secret.php",
          "/php/%2e%2e%2f%2e%2e%2foutside.txt", "/php/..%5csecret.php", "/php/secret.php%00.png"}) {
        auto r = Get(target, {{"Cookie", cookie}});
        // The word SECRET occurs in the source of secret.php as well as in its output, so this
        // catches a file sent as text and a script that was run.
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target << ": " << r.body;
        EXPECT_NE(r.status, 200) << target;
    }
    auto missing = Get("/php/secret.php", {{"Cookie", cookie}});
    EXPECT_EQ(missing.status, 404) << "php-cgi's answer for a missing script is passed on";
}

TEST_F(PortalTest, WhoMayRunUserPages) {
    auto none = Get("/php/env.php");
    // A script page answers 403 where the index page would redirect to the login.
    EXPECT_EQ(none.status, 403);
    EXPECT_EQ(none.body, "Session has timed out\n");
    EXPECT_NE(none.headers["set-cookie"].find("Max-Age=0"), std::string::npos);

    // A phone logged in through the XML directory runs pages for its user, from its address only.
    auto phone_page = Get("/php/env.php", {}, "GET", "", "127.0.0.5");
    EXPECT_EQ(phone_page.status, 200) << phone_page.body;
    EXPECT_EQ(Str(ParseObject(phone_page), "get", "exten"), "202");
    EXPECT_EQ(Get("/php/env.php", {}, "GET", "", "127.0.0.6").status, 403);

    // An Elastix user with a stale portal cookie still runs pages (the user is known).
    auto elastix = Get("/php/env.php", {{"Cookie", "OSTREL-Quodex=stale; elastixSession=bobsess"}});
    // The session file names bob, and the acl_user table gives bob the extension 202; the portal
    // cookie, which does not decode, does not stop that lookup.
    EXPECT_EQ(Str(ParseObject(elastix), "get", "exten"), "202");
}

TEST_F(PortalTest, ScriptAnswersAndFailures) {
    std::string cookie = LoginCookie("201", "pw201");
    auto status = Get("/php/status.php", {{"Cookie", cookie}});
    // A CGI script sets its status through a Status header, which has to become the status of the
    // HTTP reply.
    EXPECT_EQ(status.status, 201);
    EXPECT_EQ(status.headers["x-script"], "yes");
    EXPECT_EQ(status.body, "made");

    // A script that ends with an error status after printing still has its answer passed on.
    auto noisy = Get("/php/noisy.php", {{"Cookie", cookie}});
    EXPECT_EQ(noisy.body.rfind("before", 0), 0u) << noisy.body;

    // The script sleeps for 20 seconds, so this request takes about as long as the limit, and the
    // reply comes from the portal and not from the script.
    auto slow = Get("/php/sleep.php", {{"Cookie", cookie}});
    EXPECT_EQ(slow.status, 500) << "PhpTimeLimit is 2 seconds";
    EXPECT_TRUE(
        logs.WaitFor("(RunCgi) (RunProgram) /usr/bin/php-cgi ran longer than 2000 ms and was stopped"));

    // The option now stands twice in the file, since WriteConfig() appends its argument to the
    // usual settings; the test relies on the later line counting.
    WriteConfig("PhpCgiPath = /nonexistent/php-cgi\n");
    Reread();
    EXPECT_EQ(Get("/php/env.php", {{"Cookie", cookie}}).status, 500);

    // Without the digest keys no user page runs.
    dir.Write("quodex.cfg", "[Quodex]\nBaseDir = " + web() + "\nUsersConfFile = " +
                                (dir.path() / "users.cfg").string() + "\nPhpCgiPath = /usr/bin/php-cgi\n");
    Reread();
    EXPECT_EQ(Get("/php/env.php", {{"Cookie", cookie}}).status, 500);
    EXPECT_TRUE(logs.WaitFor("(ServePhp) (ReadDigestKeys) option not found: PhpMd5Key"));
}

TEST_F(PortalTest, InternalRuns) {
    auto written = portal->php().PhpWriteConfig();
    // The value is the body that web/admin/write.php printed, so "written" shows that the script
    // ran.
    EXPECT_FALSE(written.err) << written.err.text();
    EXPECT_EQ(written.value, "written");

    configs::UserData alice = users.FindUser("201", web());
    web::PortalRequest req;
    req.raw_query = "kind=object";
    // The raw query holds only kind=object, so the 201 in the answer can only come from the user
    // passed in.
    auto object = portal->php().PhpGetJson(web() + "/php/json.php", alice, req);
    ASSERT_FALSE(object.err) << object.err.text();
    EXPECT_EQ(json::serialize(object.value), "{\"user\":\"201\",\"script\":\"json.php\"}");

    // The array is valid JSON that cannot become an object, while the failing script is turned
    // down for its status; its body "no" does not appear in the error.
    struct Case {
        const char* kind;
        std::string error;
    } cases[] = {
        {"array", "(PhpGetJson) json: cannot unmarshal array into an object"},
        {"fail", "(PhpGetJson) " + web() + "/php/json.php returned 500"},
    };
    for (const auto& c : cases) {
        req.raw_query = std::string("kind=") + c.kind;
        EXPECT_EQ(portal->php().PhpGetJson(web() + "/php/json.php", alice, req).err.text(), c.error)
            << c.kind;
    }
    // Only the prefix is compared because the rest is the JSON parser's own wording.
    req.raw_query = "kind=broken";
    EXPECT_EQ(
        portal->php().PhpGetJson(web() + "/php/json.php", alice, req).err.text().rfind("(PhpGetJson) ", 0),
        0u);

    // The constructor writes this script anew for each test, so removing it here does not disturb
    // the others.
    std::filesystem::remove(dir.path() / "web/admin/write.php");
    auto missing = portal->php().PhpWriteConfig();
    EXPECT_EQ(missing.err.text(), "(LookupNumber) write.php returned 404");
}

}  // namespace
}  // namespace quodex::testing
