// The real quodex program: command line, fatal start-up messages, log lines, routes, /reload and
// the AMI login against the exchange simulator.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "simulator.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace quodex::testing {
namespace {

using namespace std::chrono_literals;

// Runs the built program as a child process against throwaway installations and judges it from
// outside, by exit code, standard output, log lines and HTTP replies. A test writes its
// configuration through Installation, starts the child on that file, waits with WaitForHttp when
// it needs a serving process, and compares messages after LogLines has cut their variable
// beginnings. Re-reads are observed by rewriting the file the child was started with and counting
// the "located" lines in its log. The tests at the end add a simulated exchange, whose account,
// reload stamp and recorded actions drive and reveal the manager connection.
const std::string kUsage =
    "\nUsage:\n    quodex [Options]\n\nValid Options:\n    --help\n"
    "            Print a brief help message and exits\n\n    --version\n"
    "            Display the version and exits\n\n";

// A portal folder, a users file and a main configuration built from sections given by the test.
class Installation {
public:
    // Lays out the folders and templates a start needs. The placeholders are there so that a test
    // can see them filled: the login page comes back as "login page kivo" and the index as "index
    // of 201". User 201 with password pw is the account the login test posts.
    Installation() {
        for (const char* d : {"images", "css", "js", "php", "templates"}) dir.Mkdir(std::string("web/") + d);
        dir.Write("web/templates/login.html", "login page {{RedirectPath}}");
        dir.Write("web/templates/admin/login.html", "admin login page");
        dir.Write("web/templates/index.html", "index of {{Extension}}");
        dir.Write("web/css/site.css", "css file");
        dir.Write("web/images/logo.txt", "image folder");
        dir.Write("web/js/app.js", "js file");
        users = dir.Write("users.cfg", "[201]\nExtension = 201\nContext = from-internal\nPassword = pw\n")
                    .string();
    }
    // The order of the pieces matters: quodex_extra lands inside [Quodex], while rest follows it
    // and may open another section such as [AMI]. The returned path goes to --config. A second
    // call with the same name replaces the earlier file, so a test that needs two files at once
    // must name them.
    std::string Config(const std::string& quodex_extra, const std::string& rest = "",
                       const std::string& name = "quodex.cfg") const {
        std::string text = "[Quodex]\nBaseDir = " + (dir.path() / "web").string() + "\nUsersConfFile = " + users +
                           "\n" + quodex_extra + "\n" + rest;
        return dir.Write(name, text).string();
    }
    // Writes the text as it stands, without the BaseDir and UsersConfFile lines that Config adds,
    // which lets a test leave them out or break the syntax. The default name equals that of
    // Config, so calling this after Config replaces the file a running child will read at its next
    // reload.
    std::string Raw(const std::string& text, const std::string& name = "quodex.cfg") const {
        return dir.Write(name, text).string();
    }

    // The tests declare the Installation before the ChildProcess, and destruction runs in reverse,
    // so the folder object outlives the process object that uses it.
    TempDir dir;
    std::string users;
};

// The closing newline lets a caller append further options directly, as in PortLine(port) +
// "RedirectPath = portal\n".
std::string PortLine(uint16_t port) { return "ListenPort = " + std::to_string(port) + "\n"; }

// The lines of standard error without the "Kivo: " prefix, the time stamp and the severity.
std::vector<std::string> LogLines(const std::string& err) {
    // Works through one line at a time, and a last line without a newline is still taken. For
    // example, "Kivo: 2026/01/02 03:04:05 info: ready" becomes "ready". The program name must go
    // first, because the stamp is recognised by fixed positions from the start of the line.
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < err.size()) {
        std::size_t nl = err.find('\n', pos);
        std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? err.size() : nl + 1;
        if (line.rfind("Kivo: ", 0) == 0) line = line.substr(6);
        // A stamp such as "2026/01/02 03:04:05 " is 20 characters long, with a slash at index 4
        // and a colon at index 13. Lines without that shape, for example those written before the
        // log format is set, pass through whole.
        if (line.size() >= 20 && line[4] == '/' && line[13] == ':') line = line.substr(20);
        // The match is case-sensitive, so messages that themselves begin with "Error: " or "Error,
        // " keep that word and can be compared in full.
        for (std::string severity : {"fatal: ", "error: ", "warning: ", "info: ", "debug: "})
            if (line.rfind(severity, 0) == 0) line = line.substr(severity.size());
        out.push_back(line);
    }
    return out;
}

// Returns true at the first reply with any status, a redirect or an error page included, since
// status 0 stands for no reply. The pauses add up to 200 times 25 ms, about 5 seconds, after which
// it gives up and returns false.
bool WaitForHttp(uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (HttpGet(port, "/").status != 0) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

TEST(Binary, HelpPrintsTheUsageAndServesNothing) {
    Installation inst;
    uint16_t port = FreePort();
    // Help has to win over --version and over an option the program does not know. The
    // configuration names a real port so that a server started by mistake could be found there.
    ChildProcess p(QUODEX_BINARY, {"--config", inst.Config(PortLine(port)), "--help", "--version", "--other"});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Stdout(), kUsage);
    // Status 0 means nobody answered on the configured port.
    EXPECT_EQ(HttpGet(port, "/reload").status, 0);
}

TEST(Binary, VersionNeedsTheConfigurationFile) {
    Installation inst;
    // The short forms -v and -c are covered here, the long ones in the failing run below.
    ChildProcess ok(QUODEX_BINARY, {"-v", "-c", inst.Config("")});
    EXPECT_EQ(ok.Wait(), 0);
    EXPECT_EQ(ok.Stdout(), "OSTREL Kivo V1.3.1\n");

    // The path lies in the test's own folder but is not written, so the failure does not depend on
    // the machine.
    std::string missing = (inst.dir.path() / "nowhere.cfg").string();
    ChildProcess fail(QUODEX_BINARY, {"--version", "--config", missing});
    EXPECT_EQ(fail.Wait(), 1);
    EXPECT_EQ(fail.Stdout(), "");
    auto lines = LogLines(fail.Stderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Could not find a configuration file in any of the following paths: [" + missing + "]");
    // LogLines removes the prefix only where it is present, so its absence has to be checked on
    // the raw text. The fatal problems found after the file has been located do carry it, as the
    // next configuration test checks.
    EXPECT_EQ(fail.Stderr().rfind("Kivo: ", 0), std::string::npos) << "logged before the prefix is set";
}

TEST(Binary, DefaultPathIsTheOnlyCandidate) {
    // The expected failure can only be provoked where the default file cannot be read, so a
    // machine that has one skips the test.
    if (::access("/etc/quodex/quodex.cfg", R_OK) == 0) GTEST_SKIP() << "this machine has a real configuration";
    ChildProcess p(QUODEX_BINARY, {"--version"});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Stderr().find(
                  "Could not find a configuration file in any of the following paths: [/etc/quodex/quodex.cfg]"),
              std::string::npos);
}

TEST(Binary, FatalConfigurationProblems) {
    Installation inst;
    std::string web = (inst.dir.path() / "web").string();
    // All the files are written while the array is built, before the first child starts, so each
    // case needs its own file name. The expected messages still say "quodex.cfg:" for files such
    // as b.cfg, because that label does not follow the name on the command line.
    struct Case {
        const char* name;
        std::string config;
        std::string last_line;
    } cases[] = {
        // A line without a separator continues the option above it; with none above it is an error.
        {"unparsable", inst.Raw("[Quodex]\nno separator here\nBaseDir = /x\n", "a.cfg"),
         "Error in reading the configuration file: could not parse line: no separator here"},
        {"no BaseDir", inst.Raw("[Quodex]\nUsersConfFile = " + inst.users + "\n", "b.cfg"),
         "quodex.cfg: option not found: BaseDir"},
        {"no UsersConfFile", inst.Raw("[Quodex]\nBaseDir = " + web + "\n", "c.cfg"),
         "quodex.cfg: option not found: UsersConfFile"},
        {"no Quodex section", inst.Raw("[Other]\nBaseDir = " + web + "\n", "d.cfg"),
         "quodex.cfg: section not found: Quodex"},
        {"missing folder",
         inst.Raw("[Quodex]\nBaseDir = " + inst.dir.path().string() + "\nUsersConfFile = x\n", "e.cfg"),
         "Error, Please check the BaseDir is correct. open " + inst.dir.path().string() +
             "/images: no such file or directory"},
        {"no php-cgi", inst.Config("PhpCgiPath =\n", "", "f.cfg"), "No php-cgi is not install"},
    };
    for (const auto& c : cases) {
        ChildProcess p(QUODEX_BINARY, {"--config", c.config});
        EXPECT_EQ(p.Wait(), 1) << c.name;
        auto lines = LogLines(p.Stderr());
        ASSERT_FALSE(lines.empty()) << c.name;
        // The fatal message is the last thing logged before the exit, and other lines may come
        // before it, so only the last one is compared.
        EXPECT_EQ(lines.back(), c.last_line) << c.name;
        EXPECT_EQ(p.Stderr().rfind("Kivo: ", 0), 0u) << c.name;
    }

    // A broken users file is fatal as well.
    inst.dir.Write("users.cfg", "??\n[201]\nExtension = 201\n");
    // The users member still holds the path from the constructor, so this otherwise valid
    // configuration leads to the users file just rewritten.
    ChildProcess p(QUODEX_BINARY, {"--config", inst.Config("")});
    EXPECT_EQ(p.Wait(), 1);
    auto lines = LogLines(p.Stderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Error in reading the configuration file: could not parse line: ?? "
              "(the users file, UsersConfFile of [Quodex])");
}

TEST(Binary, StartsWithoutTheAmiSideAndServesTheRouteTable) {
    Installation inst;
    uint16_t port = FreePort();
    std::string cfg = inst.Config(PortLine(port));
    ChildProcess p(QUODEX_BINARY, {"--config", cfg});
    ASSERT_TRUE(WaitForHttp(port)) << p.Stderr();

    auto lines = LogLines(p.Stderr());
    // These lines must open the log in exactly this order. The configuration has no [AMI] section,
    // which is reported and answered with a default host instead of ending the process.
    std::vector<std::string> want = {
        "quodex.cfg located @  " + cfg,
        "Quodex BaseDir: " + (inst.dir.path() / "web").string(),
        "users.cfg located @  " + inst.users,
        "Starting Kivo V1.3.1",
        "quodex.cfg:  section not found: AMI",
        "AMI Manager Host is set to   localhost (Default)",
    };
    // Must be an assertion that stops the test, because the loop below indexes lines up to the
    // size of want.
    ASSERT_GE(lines.size(), want.size()) << p.Stderr();
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
    // Searched in the whole text because its place after the opening lines is not fixed.
    EXPECT_NE(p.Stderr().find("AMI configuration is not complete. ActiveCalls is disabled"), std::string::npos);

    auto reload = HttpGet(port, "/reload");
    EXPECT_EQ(reload.status, 200);
    EXPECT_EQ(reload.body, "");

    // Each route is told by its handler's answer to a request without a session.
    struct Route {
        std::string target;
        int status;
        std::string body_or_location;  // the Location of a redirect, else the body
    } routes[] = {
        {"/", 302, "/kivo/login"},
        {"/anything/else", 302, "/kivo/login"},
        {"/login", 200, "login page kivo"},
        {"/kivo/login", 200, "login page kivo"},
        {"/kivo/adminlogin", 200, "admin login page"},
        {"/admin/page.php", 302, "/kivo/adminlogin"},
        {"/kivo/php/anything", 403, "Session has timed out\n"},
        {"/php/a/b.php", 403, "Session has timed out\n"},
        {"/xml/dir", 400, "Language folder was not found under xml/\n"},  // no templates installed
        {"/kivo/logout", 302, "/kivo/login"},
        {"/css/site.css", 200, "css file"},
        {"/kivo/images/logo.txt", 200, "image folder"},
        {"/socket.io/x.js", 404, "404 page not found\n"},  // a static folder: "/" would redirect
        {"/socket", 302, "/kivo/login"},  // the WebSocket endpoint is off without the AMI side
        {"/socketdebug", 302, "/kivo/login"},
    };
    for (const auto& r : routes) {
        auto reply = HttpGet(port, r.target);
        EXPECT_EQ(reply.status, r.status) << r.target;
        // For a redirect only the target is compared and the body is ignored; for other replies
        // the body has to match to the last character, newline included.
        if (r.status == 302) {
            EXPECT_EQ(reply.headers["location"], r.body_or_location) << r.target;
        } else {
            EXPECT_EQ(reply.body, r.body_or_location) << r.target;
        }
    }
    // The reload route has a prefixed twin as well, like the login and image routes in the table.
    EXPECT_EQ(HttpGet(port, "/kivo/reload").status, 200);
}

TEST(Binary, RedirectPathPrefixesTheTwins) {
    Installation inst;
    uint16_t port = FreePort();
    // The same name serves as route prefix and as text in the login page, so both change from the
    // default "kivo" to "portal".
    ChildProcess p(QUODEX_BINARY, {"--config", inst.Config(PortLine(port) + "RedirectPath = portal\n")});
    ASSERT_TRUE(WaitForHttp(port)) << p.Stderr();
    EXPECT_EQ(HttpGet(port, "/portal/xml/dir").body, "Language folder was not found under xml/\n");
    // Once the prefix is changed, "kivo" is an unknown first folder. The request falls to the
    // index handler, which sends a visitor without a session to the login page under the new
    // prefix instead of giving the 400 of the xml route.
    auto unprefixed = HttpGet(port, "/kivo/xml/dir");
    EXPECT_EQ(unprefixed.status, 302) << "the index handler takes it";
    EXPECT_EQ(unprefixed.headers["location"], "/portal/login");
    EXPECT_EQ(HttpGet(port, "/portal/js/app.js").body, "js file");
    EXPECT_EQ(HttpGet(port, "/portal/login").body, "login page portal");
}

TEST(Binary, PortalLoginLastsUntilTheProcessEnds) {
    Installation inst;
    std::string cookie;
    {
        // The inner block ends the life of the first ChildProcess object before the second is
        // created; only the cookie is carried out of it.
        uint16_t port = FreePort();
        ChildProcess p(QUODEX_BINARY, {"--config", inst.Config(PortLine(port))});
        ASSERT_TRUE(WaitForHttp(port)) << p.Stderr();
        auto login = HttpGet(port, "/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, "POST",
                             "username=201&password=pw");
        ASSERT_EQ(login.status, 200) << login.body;
        std::string set = login.headers["set-cookie"];
        // Keeps the name=value part and drops the attributes: "a=b; Path=/" gives "a=b". Without a
        // semicolon find returns npos and the whole header is kept.
        cookie = set.substr(0, set.find(';'));
        auto index = HttpGet(port, "/", {{"Cookie", cookie}});
        EXPECT_EQ(index.status, 200);
        EXPECT_EQ(index.body, "index of 201");
    }
    // A new process draws new keys: the old cookie no longer opens the portal.
    uint16_t port = FreePort();
    // The second process reads the same users file, so account 201 is still valid and the redirect
    // can only come from the cookie being refused.
    ChildProcess p(QUODEX_BINARY, {"--config", inst.Config(PortLine(port), "", "second.cfg")});
    ASSERT_TRUE(WaitForHttp(port)) << p.Stderr();
    auto index = HttpGet(port, "/", {{"Cookie", cookie}});
    EXPECT_EQ(index.status, 302);
    EXPECT_EQ(index.headers["location"], "/kivo/login");
}

TEST(Binary, ReloadIsRereadAndABrokenFileKeepsTheConfigurationInForce) {
    Installation inst;
    uint16_t port = FreePort();
    std::string cfg = inst.Config(PortLine(port));
    ChildProcess p(QUODEX_BINARY, {"--config", cfg});
    ASSERT_TRUE(WaitForHttp(port)) << p.Stderr();
    // Parses the log afresh at each call and counts exact matches, so two calls around an event
    // show what that event added.
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : LogLines(p.Stderr())) n += l == text;
        return n;
    };
    // Taken from the main file's line but used for the users file too, which relies on both having
    // been logged equally often at start-up.
    std::size_t before = count("quodex.cfg located @  " + cfg);
    ASSERT_EQ(HttpGet(port, "/reload").status, 200);
    // Checked without waiting, so the re-read has to be logged by the time the reply to /reload
    // arrives.
    EXPECT_EQ(count("quodex.cfg located @  " + cfg), before + 1);
    EXPECT_EQ(count("users.cfg located @  " + inst.users), before + 1);

    // A broken file at run time is reported; the process and the configuration in force stay.
    inst.Raw("broken line\n[Quodex]\n");
    // The file just replaced is the one the child was started with, as Raw and Config share their
    // default name. The client gets the reason as the body of a 500, and the log gets the same
    // reason behind its own introduction.
    auto refused = HttpGet(port, "/reload");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "Error in reading the configuration file: could not parse line: broken line\n");
    EXPECT_TRUE(p.WaitForStderr("Error: the configuration was not re-read, the one in force stays: Error in reading "
                                "the configuration file: could not parse line: broken line"));
    EXPECT_TRUE(p.Running());
    EXPECT_EQ(HttpGet(port, "/kivo/login").status, 200) << "the portal still serves";
}

TEST(Binary, ListenPortInUseIsFatal) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // A zeroed address is the IPv6 wildcard, and port 0 lets the kernel choose a free port, which
    // getsockname then reports. The socket stays open until the child has exited, so the port is
    // taken during its whole start.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin6_port);

    Installation inst;
    ChildProcess p(QUODEX_BINARY, {"--config", inst.Config(PortLine(port))});
    EXPECT_EQ(p.Wait(), 1);
    ::close(fd);
    std::string prefix = "Server can't start on ListenPort " + std::to_string(port) + " , ";
    auto lines = LogLines(p.Stderr());
    bool found = false;
    // Both parts have to be in the same line: the prefix with the port number and the system's
    // reason.
    for (const auto& l : lines) found |= l.rfind(prefix, 0) == 0 && l.find("address already in use") != std::string::npos;
    EXPECT_TRUE(found) << p.Stderr();
}

TEST(Binary, ListenPortDefaultsTo80) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A trial bind that shows whether port 80 is free and this user may take it; low ports usually
    // need a privilege. The socket is closed before the child starts, otherwise the test itself
    // would occupy the port.
    bool free80 = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!free80) GTEST_SKIP() << "port 80 is taken or not ours to bind";

    Installation inst;
    ChildProcess p(QUODEX_BINARY, {"--config", inst.Config("")});
    ASSERT_TRUE(WaitForHttp(80)) << p.Stderr();
    auto lines = LogLines(p.Stderr());
    // The notice about the missing option and the default chosen for it must be neighbours, so the
    // second is looked up directly after the first. The check against end comes before the
    // iterator is read.
    auto it = std::find(lines.begin(), lines.end(), "quodex.cfg:  option not found: ListenPort");
    ASSERT_NE(it, lines.end()) << p.Stderr();
    ASSERT_NE(it + 1, lines.end());
    EXPECT_EQ(*(it + 1), "Quodex: ListenPort set to port 80 (Default)");
}

// Pairs a simulator account with the configuration section that logs in to it. The user name is
// the same on both sides, so the secret passed to AmiSection alone decides whether the login
// succeeds.
class BinaryWithExchange : public ::testing::Test {
protected:
    // Opens a new section, so it belongs in the rest argument of Config; placed in quodex_extra,
    // options added after it would no longer fall under [Quodex].
    std::string AmiSection(uint16_t ami_port, const std::string& secret) {
        return "[AMI]\nManagerHost = 127.0.0.1\nManagerPort = " + std::to_string(ami_port) +
               "\nManagerUsername = kivo\nManagerPassword = " + secret + "\n";
    }
    amisim::Options SimOptions() {
        amisim::Options o;
        o.username = "kivo";
        o.secret = "s3cret";
        return o;
    }
};

TEST_F(BinaryWithExchange, LogsInProbesAndRereadsOnExchangeReload) {
    amisim::Simulator sim(SimOptions());
    uint16_t ami_port = sim.Start();
    Installation inst;
    uint16_t port = FreePort();
    // Two spellings of a switched-on option are used, "yes" and "on", and the log must confirm
    // both settings.
    std::string cfg = inst.Config(PortLine(port) + "Yeastar = yes\nAsterisk6 = on\n", AmiSection(ami_port, "s3cret"));
    ChildProcess p(QUODEX_BINARY, {"--config", cfg});
    ASSERT_TRUE(WaitForHttp(port)) << p.Stderr();
    EXPECT_NE(p.Stderr().find("Applying Yeastar Configuration"), std::string::npos);
    EXPECT_EQ(p.Stderr().find("Applying NotFreePBX Configuration"), std::string::npos);
    EXPECT_NE(p.Stderr().find("Applying Asterisk-1.6 Configuration"), std::string::npos);
    // With the [AMI] section present the endpoint is on and refuses by itself, whereas the run
    // without that section redirects the same path to the login page.
    EXPECT_EQ(HttpGet(port, "/socket").status, 403) << "no Origin";

    // The first watchdog tick connects and logs in.
    ASSERT_TRUE(p.WaitForStderr("Success login response from the Asterisk Manager Interface (AMI)", 10s));
    auto actions = sim.Actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions[0].Get("Action"), "Login");
    EXPECT_EQ(p.Stderr().find("s3cret"), std::string::npos) << "the secret is never logged";

    // The next tick probes; the first answer always re-reads the configuration.
    std::string located = "quodex.cfg located @  " + cfg;
    auto located_count = [&] {
        std::size_t n = 0;
        for (const auto& l : LogLines(p.Stderr())) n += l == located;
        return n;
    };
    ASSERT_TRUE(sim.WaitFor(
        [](const auto& a) {
            for (const auto& x : a)
                if (x.Get("Action") == "CoreStatus") return true;
            return false;
        },
        10s));
    // The answer to the probe is handled after the simulator has recorded the request, so the log
    // is polled for up to 5 seconds. The count is 1 from the start-up and 2 after the first
    // answer.
    for (int i = 0; i < 100 && located_count() < 2; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(located_count(), 2u);

    // A probe with the same stamp changes nothing; a new stamp re-reads once more.
    sim.SetReloadStamp("2026-12-15", "03:33:33");
    for (int i = 0; i < 300 && located_count() < 3; ++i) std::this_thread::sleep_for(50ms);
    // An exact count, so that a re-read repeated for the same stamp would show as well.
    EXPECT_EQ(located_count(), 3u);

    // An exchange reload while the file is broken keeps the configuration in force.
    inst.Raw("broken line\n");
    sim.SetReloadStamp("2026-12-15", "04:44:44");
    EXPECT_TRUE(p.WaitForStderr("Error: the configuration was not re-read, the one in force stays: Error in reading "
                                "the configuration file: could not parse line: broken line",
                                15s));
    EXPECT_TRUE(p.Running());
    EXPECT_EQ(HttpGet(port, "/kivo/login").status, 200);
}

TEST_F(BinaryWithExchange, RefusedLoginStopsTheProcess) {
    amisim::Simulator sim(SimOptions());
    uint16_t ami_port = sim.Start();
    Installation inst;
    uint16_t port = FreePort();
    ChildProcess p(QUODEX_BINARY, {"--config", inst.Config(PortLine(port), AmiSection(ami_port, "wrong"))});
    // The refusal ends the process with code 1, unlike a missing [AMI] section, which only
    // disables a feature. The longer wait leaves time for the connection to be made first.
    EXPECT_EQ(p.Wait(15s), 1);
    auto lines = LogLines(p.Stderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "AMI failed to connect. Wrong AMI username/password");
}

// Idle connections that need no login, then an exchange reload, with the usual limit of 1,024
// descriptors: the process must neither run out of descriptors nor stop serving.
TEST_F(BinaryWithExchange, IdleConnectionsNeitherStopTheProcessNorLockThePortal) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // The test process holds the 1,100 client sockets plus those of the simulator and the child's
    // pipes. The hard limit is what counts, because the soft one can be raised up to it without
    // privilege.
    if (own.rlim_max < 1300) GTEST_SKIP() << "this test needs 1,300 descriptors of its own";
    rlimit raised = own;
    raised.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    amisim::Simulator sim(SimOptions());
    uint16_t ami_port = sim.Start();
    Installation inst;
    uint16_t port = FreePort();
    std::string cfg = inst.Config(PortLine(port), AmiSection(ami_port, "s3cret"));
    // Limits are inherited, so without prlimit the child would run with the raised limit of the
    // test, and 1,100 connections would not press against 1,024.
    ChildProcess p("/usr/bin/prlimit", {"--nofile=1024:1024", QUODEX_BINARY, "--config", cfg});
    ASSERT_TRUE(WaitForHttp(port)) << p.Stderr();
    // The manager connection has to be up before the idle sockets arrive, since the reload stamp
    // reaches the child through it.
    ASSERT_TRUE(sim.WaitForLogins(1, 10s));

    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A connection that is turned away is dropped and the loop goes on, so idle may end up
        // with fewer than 1,100 sockets.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            continue;
        }
        idle.push_back(fd);
    }
    // The exchange reloads: the configuration is read again while the idle connections stand.
    auto rereads = [&] {
        std::size_t n = 0;
        for (const auto& l : LogLines(p.Stderr())) n += l == "quodex.cfg located @  " + cfg;
        return n;
    };
    // Lets the re-read caused by the first probe finish, within about 10 seconds. Otherwise it
    // could be counted as the effect of the new stamp set below.
    for (int i = 0; i < 200 && rereads() < 2; ++i) std::this_thread::sleep_for(50ms);
    std::size_t before = rereads();
    sim.SetReloadStamp("2026-12-15", "05:55:55");
    for (int i = 0; i < 300 && rereads() <= before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rereads(), before + 1);
    EXPECT_TRUE(p.Running()) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("not re-read"), std::string::npos) << p.Stderr();
    // Another address is still served while this one holds its share.
    auto other = HttpGet(port, "/kivo/login", {}, "GET", "", "127.0.0.2");
    EXPECT_EQ(other.status, 200);
    for (int fd : idle) ::close(fd);
    // Once the idle sockets are closed, the address that held them must be served again.
    EXPECT_EQ(HttpGet(port, "/kivo/login").status, 200);
    ::setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace
}  // namespace quodex::testing
