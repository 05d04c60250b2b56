/*
 * Builds a complete portal for each test and serves it over real HTTP on a loopback port. The
 * constructor first writes pages, scripts, user files and Elastix data under dir, then reads them
 * into the settings, users and voicemail objects, and last connects the portal and the reload
 * handler to one router. Two threads run the server's I/O, while longer jobs go to pool_; the
 * destructor has to end both before the members go away. A test changes the configuration with
 * WriteConfig() followed by Reread(), and gets its cookies by logging in through the same routes a
 * client uses.
 */
#include "portal_fixture.hpp"

#include <boost/asio/post.hpp>

#include <future>

#include "main/reload_handler.hpp"
#include "main/route_table.hpp"
#include "util/program_run.hpp"

namespace quodex::testing {
namespace {

// Echoes what the portal handed over, and checks the identity digests the way installation
// scripts do.
constexpr const char* kEnvScript = R"php(<?php
header('Content-Type: application/json');
$out = ['server' => new stdClass(), 'get' => $_GET, 'input' => file_get_contents('php://input'), 'cwd' => getcwd()];
foreach (['QUERY_STRING', 'REQUEST_URI', 'SCRIPT_NAME', 'SCRIPT_FILENAME', 'PHP_DOCUMENT_ROOT', 'REDIRECT_STATUS',
          'REQUEST_METHOD', 'HTTP_CONTENT_MD5', 'HTTP_CONTENT_HASH', 'HTTP_PROXY', 'HTTP_X_CUSTOM', 'REMOTE_ADDR',
          'CONTENT_TYPE', 'CONTENT_LENGTH', 'PATH_INFO', 'GATEWAY_INTERFACE'] as $k) {
    if (isset($_SERVER[$k])) $out['server']->$k = $_SERVER[$k];
}
$ok = false;
$m = ($_GET['exten'] ?? '') . basename($_SERVER['SCRIPT_FILENAME']);
for ($t = time() - 10; $t <= time() + 1 && !$ok; $t++) {
    $key1 = substr('Kivo-Key10', 0, 3) . $t . substr('Kivo-Key10', 3);
    $ok = hash_equals(hash_hmac('sha512', $m, md5($key1, true)), $_SERVER['HTTP_CONTENT_MD5'] ?? '') &&
          hash_equals(hash_hmac('sha512', $m, md5('xyz' . $t, true)), $_SERVER['HTTP_CONTENT_HASH'] ?? '');
}
$out['digest_ok'] = $ok;
echo json_encode($out);
)php";

// The kind parameter picks the answer: a list, cut-off JSON, an error status, or by default an
// object that repeats the extension the portal supplied.
constexpr const char* kJsonScript = R"php(<?php
header('Content-Type: application/json');
$kind = $_GET['kind'] ?? 'object';
if ($kind === 'array') { echo '[1,2]'; exit; }
if ($kind === 'broken') { echo '{"a":'; exit; }
if ($kind === 'fail') { header('Status: 500 Internal Server Error'); echo 'no'; exit; }
echo json_encode(['user' => $_GET['exten'] ?? '', 'script' => $_SERVER['SCRIPT_FILENAME']]);
)php";

// Without JSON_UNESCAPED_SLASHES the path in cwd would be printed with "\/", and the administrator
// test, which compares the body as text, would fail.
constexpr const char* kAdminInfoScript = R"php(<?php
header('Content-Type: application/json');
echo json_encode(['cwd' => getcwd(), 'query' => $_SERVER['QUERY_STRING'] ?? '',
                  'digest' => isset($_SERVER['HTTP_CONTENT_MD5']), 'script' => $_SERVER['SCRIPT_FILENAME']],
                 JSON_UNESCAPED_SLASHES);
)php";

// Runs one SQL text on acl.db in the given folder; sqlite3 creates the database if it is not there
// yet. A failed run is recorded as a test failure, but the caller carries on.
std::string Acl(const std::string& folder, const std::string& statement) {
    util::ProgramRun run;
    run.program = "/usr/bin/sqlite3";
    run.working_dir = folder;
    run.args = {"acl.db", statement};
    auto out = util::RunProgram(run);
    EXPECT_FALSE(out.err) << out.err.text();
    return out.value.out;
}

}  // namespace

// Gives nullopt when the reply sets no cookie or another one, but an empty string when it deletes
// the session cookie, so a caller that needs a session must check for both.
std::optional<std::string> SessionCookieSet(const HttpReply& reply) {
    auto it = reply.headers.find("set-cookie");
    if (it == reply.headers.end()) return std::nullopt;
    const std::string prefix = "OSTREL-Quodex=";
    if (it->second.rfind(prefix, 0) != 0) return std::nullopt;
    // The prefix has 14 characters: in "OSTREL-Quodex=abc; Path=/" the semicolon is at 17, which
    // leaves 3. Without a semicolon the count is huge and substr() stops at the end of the text.
    return it->second.substr(prefix.size(), it->second.find(';') - prefix.size());
}

// The order matters: files come before the objects that read them, routes before the server
// listens, and the I/O threads last.
PortalTest::PortalTest() {
    for (const char* d : {"web/images", "web/js", "web/templates/admin", "web/css/list/b"}) dir.Mkdir(d);
    // For user 201 this becomes "INDEX 201 Alice [fr] 8123 kivo SIP/201", which shows where each
    // value ends up.
    dir.Write("web/templates/index.html",
              "<html>INDEX {{Extension}} {{Name}} [{{Language}}] {{ListenPort}} {{RedirectPath}} "
              "{{Terminal}}</html>");
    dir.Write("web/templates/login.html", "<html>LOGIN {{RedirectPath}} {{Language}} {{ListenPort}}</html>");
    dir.Write("web/templates/admin/login.html", "<html>ADMIN LOGIN {{RedirectPath}} {{Language}}</html>");
    dir.Write("web/php/env.php", kEnvScript);
    dir.Write("web/php/json.php", kJsonScript);
    dir.Write("web/php/sub/env.php", "<?php echo 'WRONG: a subfolder script ran';");
    dir.Write(
        "web/php/status.php",
        "<?php header('Status: 201 Created'); header('X-Script: yes'); header('Content-Type: text/plain'); "
        "echo 'made';");
    dir.Write("web/php/sleep.php", "<?php sleep(20); echo 'awake';");
    dir.Write("web/php/noisy.php", "<?php header('Content-Type: text/plain'); echo 'before'; exit(3);");
    // This lies one level above the user scripts, and outside.txt one level above the whole web
    // folder, as targets for paths that climb out.
    dir.Write("web/secret.php", "<?php echo 'SECRET-PHP';");
    dir.Write("web/admin/info.php", kAdminInfoScript);
    dir.Write("web/admin/write.php", "<?php header('Content-Type: text/plain'); echo 'written';");
    dir.Write("outside.txt", "SECRET-OUTSIDE");
    dir.Write("web/css/site.css", "base css");
    dir.Write("web/kivo/css/site.css", "base kivo css");
    dir.Write("web/css/sub/index.html", "<html>sub index</html>");
    dir.Write("web/css/list/a.txt", "a");
    dir.Write("web/css/list/x <y>.txt", "x");
    dir.Write("web/js/data.json", "{\"a\":1}");
    dir.Write("web/js/digits.txt", "0123456789");
    // The length counts the bytes: eight up to the second newline and four zero digits. The name
    // has no extension, so it says nothing about the content type.
    dir.Write("web/images/pic", std::string("\x89PNG\r\n\x1a\n0000", 12));
    // Bob's folder has styles and a script but no templates, which the single sign-on test relies
    // on for its index page.
    dir.Write("bob/css/site.css", "bob css");
    dir.Write("bob/kivo/css/site.css", "bob kivo css");
    dir.Write("bob/php/env.php", kEnvScript);

    // User 201 has a password here, so voicemail password 1111 must not open the account; 202 has
    // none and logs in with 4321; 203 lacks an extension and cannot log in.
    dir.Write("users.cfg",
              "[201]\nExtension = 201\nName = Alice\nContext = from-internal\nMobile = 0612 345\nTerminal = "
              "SIP/201\n"
              "Password = pw201\nLanguage = fr\n"
              "[202]\nExtension = 202\nName = Bob\nBaseDir = " +
                  (dir.path() / "bob").string() + "\n[203]\nName = no extension\nPassword = pw203\n");
    dir.Write("voicemail.conf", "[default]\n202 => 4321,Bob,bob@example.com\n[other]\n201 => 1111,Alice\n");

    dir.Mkdir("sessions");
    dir.Mkdir("db");
    std::string db = (dir.path() / "db").string();
    util::ProgramRun md5sum;
    md5sum.program = "/usr/bin/md5sum";
    // There is no newline at the end, as it would change the digest. The output starts with 32 hex
    // digits followed by a file name, hence the substr() below.
    md5sum.input = "elastix-pw";
    std::string md5 = util::RunProgram(md5sum).value.out.substr(0, 32);
    Acl(db,
        "CREATE TABLE acl_user (id INTEGER PRIMARY KEY, name TEXT, md5_password TEXT, extension TEXT);"
        "INSERT INTO acl_user (name, md5_password, extension) VALUES ('admin', '" +
            md5 + "', ''), ('bob', 'x', '202'), ('o''neil', 'x', '201');");
    // In PHP's session format the number is the length of the value in bytes and must match it: 3
    // for bob, 6 for o'neil, 5 for admin.
    dir.Write("sessions/sess_bobsess", "elastix_user|s:3:\"bob\";");
    dir.Write("sessions/sess_quote-1", "elastix_user|s:6:\"o'neil\";");
    dir.Write("sessions/sess_adminsess", "elastix_user|s:5:\"admin\";");

    WriteConfig("AdminPassword = adminpw\n");
    settings = std::make_unique<configs::Settings>((dir.path() / "quodex.cfg").string());
    EXPECT_FALSE(settings->ReadQuodexConfig());
    EXPECT_FALSE(users.Read((dir.path() / "users.cfg").string()));
    EXPECT_FALSE(settings->ReadWebserverConfig(""));
    voicemail = std::make_unique<vmpassword::VoicemailPasswords>((dir.path() / "voicemail.conf").string());
    // A phone logged in through the XML directory.
    phones.New("127.0.0.5", users.FindUser("202", web()));

    // Kept as a member so that a test can write cookies with the same keys, for example one dated
    // 31 days back.
    session_keys = util::SessionKeys::Generate().value;
    util::ElastixPlaces elastix;
    elastix.session_folders = {(dir.path() / "sessions").string()};
    elastix.db_folder = db;
    elastix.sqlite3 = "/usr/bin/sqlite3";
    portal = std::make_unique<web::Portal>(
        web::PortalParts{*settings, users, *voicemail, util::SessionCookies(session_keys), elastix,
                         "/usr/bin:/bin", phones,
                         [this](std::function<void()> job) { boost::asio::post(pool_, std::move(job)); }},
        [this] {
            // Login waits are measured on this counter, so a test passes a second by adding 1000
            // instead of sleeping.
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(login_clock_ms.load()));
        });
    portal->Start(router_, web(), "de", "kivo");
    auto reload = app::ReloadHandler(
        [this] {
            // Counted after the reading, so a test that sees the new count knows the settings have
            // been read.
            Reread();
            ++reloads;
            return Error();
        },
        [this](std::function<void()> job) { boost::asio::post(pool_, std::move(job)); },
        [this](const web::HttpContext& ctx) {
            return portal->request_users().IsAdmin(web::CookieHeader(ctx));
        });
    app::RegisterRoutes(router_, *portal, reload, "kivo");

    server_ = std::make_unique<web::HttpServer>(ioc_, router_);
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real number
    // is known only after listening.
    Error err = server_->Listen("127.0.0.1", "0");
    EXPECT_FALSE(err) << err.text();
    port_ = server_->port();
    // Started last, so no request is handled while routes are still being added.
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { ioc_.run(); });
}

// Jobs in the pool use the portal and settings, so they finish first. The promise is shared
// because the stop callback may still come after the ten-second wait has given up. Stopping the
// context makes run() return, without which the joins would hang.
PortalTest::~PortalTest() {
    pool_.join();
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    server_->Stop([stopped] { stopped->set_value(); });
    done.wait_for(std::chrono::seconds(10));
    ioc_.stop();
    for (auto& t : io_threads_) t.join();
}

// Replaces the whole file, so an option passed in an earlier call, such as AdminPassword, is gone
// unless it is given again. Running code sees nothing of it until Reread(). The keys must agree
// with those spelled out in env.php, or digest_ok turns false.
void PortalTest::WriteConfig(const std::string& extra) {
    dir.Write("quodex.cfg", "[Quodex]\nBaseDir = " + web() +
                                "\nUsersConfFile = " + (dir.path() / "users.cfg").string() +
                                "\nListenPort = 8123\nPhpCgiPath = /usr/bin/php-cgi\nPhpMd5Key = " + kMd5Key +
                                "\nPhpMd5KeyTimeAt = " + std::to_string(kMd5KeyTimeAt) +
                                "\nPhpHashKey = " + kHashKey + "\nPhpTimeLimit = 2\n" + extra);
}

// Reads only the settings again; changes to users.cfg or voicemail.conf are not picked up here.
void PortalTest::Reread() {
    EXPECT_FALSE(settings->ReadQuodexConfig());
    EXPECT_FALSE(settings->ReadWebserverConfig(""));
}

// The values go into the form unencoded, so a name or password with "&", "+" or "%" would be
// misread. The result is a whole Cookie header value to which a test can append more cookies.
std::string PortalTest::LoginCookie(const std::string& user, const std::string& password) {
    auto reply = PostForm("/login", "username=" + user + "&password=" + password);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto cookie = SessionCookieSet(reply);
    EXPECT_TRUE(cookie && !cookie->empty());
    return "OSTREL-Quodex=" + cookie.value_or("");
}

// Works only while the configuration last read has AdminPassword = adminpw.
std::string PortalTest::AdminCookie() {
    auto reply = PostForm("/adminlogin", "username=admin&password=adminpw");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return "OSTREL-Quodex=" + SessionCookieSet(reply).value_or("");
}

}  // namespace quodex::testing
