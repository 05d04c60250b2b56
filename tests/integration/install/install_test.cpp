// The installation as an administrator gets it: `cmake --install` into a staging root, the tree
// and the service unit it holds, the installed server started with the installed configuration
// against the exchange simulator, --check-config on it, and the Debian package.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "simulator.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace quodex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build's installation places, written by its configuration next to the install rules.
std::map<std::string, std::string> InstallPlaces() {
    std::map<std::string, std::string> places;
    std::ifstream in(fs::path(QUODEX_BINARY).parent_path() / "packaging" / "install-places.txt");
    for (std::string line; std::getline(in, line);) {
        // The split is at the first '=', so a value may contain further ones: "web=/a=b" gives
        // "/a=b" for "web". Lines without '=' are ignored. If the file cannot be opened the map
        // stays empty, which SetUp notices by the empty "cmake" entry.
        auto eq = line.find('=');
        if (eq != std::string::npos) places[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return places;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text. This matters because staged paths contain the
    // original: replacing "/etc/q" by "/tmp/s/etc/q" would otherwise find its own result again
    // without end. `from` must not be empty, as an empty string is found at every position.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// "Key = value" of the installed configuration, set to `value`.
std::string SetKey(const std::string& config, const std::string& key, const std::string& value) {
    // The key must start a line, so an entry commented out with ';' does not match. The group
    // keeps the newline before it, which "$1" puts back. Every line with this key is changed,
    // whatever its section. `key` is used as a regular expression and `value` as a replacement
    // format, so a '$' in the value would not be taken literally.
    std::regex line("(^|\n)" + key + " = [^\n]*");
    EXPECT_TRUE(std::regex_search(config, line)) << key;
    return std::regex_replace(config, line, "$1" + key + " = " + value);
}

struct Ran {
    // Stays -1 when the program gives no exit status within the timeout, so comparing with 0 or 1
    // also fails for a program that hangs.
    int status = -1;
    std::string out;
    std::string err;
};

Ran RunProgram(const std::string& program, const std::vector<std::string>& args,
               std::chrono::seconds timeout = 120s) {
    ChildProcess p(program, args);
    auto status = p.Wait(timeout);
    return {status.value_or(-1), p.Stdout(), p.Stderr()};
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count as well: "aa" is found twice in
    // "aaa".
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// One staged installation serves all tests of the suite, since installing is slow and most tests
// only read it. A test that changes the tree has to put it back, or the others depend on the order
// they run in.
class Install : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Read first, because the command below takes the path of cmake from it.
        places_ = InstallPlaces();
        stage_ = new TempDir();
        // `env` sets DESTDIR for this one child only. CMake puts it in front of the absolute
        // installation paths, so nothing is written to the real system folders.
        Ran r = RunProgram("/usr/bin/env", {"DESTDIR=" + stage_->path().string(), places_["cmake"],
                                            "--install", fs::path(QUODEX_BINARY).parent_path().string()});
        install_log_ = r.out + r.err;
        // Output and status are only stored here; SetUp checks them, so that each test reports a
        // failed installation with its log.
        install_status_ = r.status;
    }
    static void TearDownTestSuite() {
        delete stage_;
        stage_ = nullptr;
    }
    void SetUp() override {
        // Checked before the status, because without the path of cmake the installation could not
        // have worked and this message names the cause. A failed ASSERT in SetUp keeps the test
        // body from running.
        ASSERT_FALSE(places_["cmake"].empty()) << "no install-places.txt beside the build";
        ASSERT_EQ(install_status_, 0) << install_log_;
    }

    static fs::path Staged(const std::string& place, const std::string& below = "") {
        // Joined as strings because the places are absolute: with the path operator, "/tmp/s" /
        // "/etc/q" would be just "/etc/q" and point to the real system. An unknown place gives an
        // empty string and so the staging root itself.
        fs::path p = stage_->path().string() + places_[place];
        // For the same reason `below` has to be relative. The empty case is kept apart because
        // joining an empty path would add a trailing slash.
        return below.empty() ? p : p / below;
    }

    // The installed configuration, only moved to free ports, the simulator and the staging root.
    static std::string StagedConfig(std::uint16_t http_port, std::uint16_t ami_port) {
        std::string config = ReadFile(Staged("conf", "quodex.cfg"));
        config = Replace(config, places_["web"], Staged("web").string());
        // The slash limits the change to paths below the configuration folder, such as that of the
        // users file, and leaves a longer name with the same beginning alone.
        config = Replace(config, places_["conf"] + "/", Staged("conf").string() + "/");
        config = SetKey(config, "ListenPort", std::to_string(http_port));
        return SetKey(config, "ManagerPort", std::to_string(ami_port));
    }

    static inline std::map<std::string, std::string> places_;
    static inline TempDir* stage_ = nullptr;
    static inline std::string install_log_;
    // -1 until the installation has run, so a status that was never set cannot pass for success.
    static inline int install_status_ = -1;
};

TEST_F(Install, TheTreeHoldsServerPortalConfigurationAndUnit) {
    struct stat st {};
    ASSERT_EQ(::stat(Staged("sbin", "quodex").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(RunProgram(Staged("sbin", "quodex").string(),
                         {"--version", "-c", Staged("conf", "quodex.cfg").string()})
                  .out,
              "OSTREL Kivo V1.3.1\n");

    // Every file of the portal, as it is in the sources; nothing that only keeps a folder in git.
    std::size_t files = 0;
    // The walk goes over the sources and looks each file up in the staging root, so it finds a
    // portal file that was not installed, but not an extra one that was.
    for (const auto& e : fs::recursive_directory_iterator(fs::path(QUODEX_SOURCE_DIR) / "web")) {
        if (!e.is_regular_file()) continue;
        auto relative = fs::relative(e.path(), fs::path(QUODEX_SOURCE_DIR) / "web");
        fs::path installed = Staged("web") / relative;
        if (e.path().filename() == ".gitkeep") {
            EXPECT_FALSE(fs::exists(installed)) << installed;
            continue;
        }
        ++files;
        ASSERT_TRUE(fs::exists(installed)) << installed;
        EXPECT_EQ(ReadFile(installed), ReadFile(e.path())) << installed;
    }
    // Guards the loop itself: if the source folder held hardly any files, the comparisons above
    // would pass without having checked much.
    EXPECT_GT(files, 10u);
    EXPECT_TRUE(fs::exists(Staged("doc", "README.md")));

    // The configuration and the users file, each with its sample; closed to other users (the
    // main file holds the AMI secret). The installed copy names the installed places.
    for (const char* name : {"quodex.cfg", "quodex.cfg.sample", "users.cfg", "users.cfg.sample"}) {
        ASSERT_EQ(::stat(Staged("conf", name).c_str(), &st), 0) << name;
        // The mask removes the file type bits that st_mode also holds. 0640 lets the owner write
        // and the group read, and gives others nothing.
        EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
    }
    std::string config = ReadFile(Staged("conf", "quodex.cfg"));
    EXPECT_EQ(config, ReadFile(Staged("conf", "quodex.cfg.sample")));
    EXPECT_NE(config.find("\nBaseDir = " + places_["web"] + "\n"), std::string::npos);
    EXPECT_NE(config.find("\nUsersConfFile = " + places_["conf"] + "/users.cfg\n"), std::string::npos);
    // The section must be present but commented out. The next check cannot match this same line,
    // because there the bracket has to follow the newline directly, without the ';'.
    EXPECT_NE(config.find("\n;[MysqlCdr]\n"), std::string::npos);
    EXPECT_EQ(config.find("\n[MysqlCdr]"), std::string::npos) << "an installation without a CDR database";

    // The unit: the service's own user, the one capability, restarts with a limit, sandboxing.
    std::string unit = ReadFile(Staged("unit", "quodex.service"));
    for (const std::string& line : std::vector<std::string>{
             "User=quodex", "Group=quodex",
             "ExecStart=" + places_["sbin"] + "/quodex --config " + places_["conf"] + "/quodex.cfg",
             "AmbientCapabilities=CAP_NET_BIND_SERVICE", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
             "Restart=on-failure", "RestartSec=30", "StartLimitIntervalSec=600", "StartLimitBurst=5",
             "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
             "PrivateDevices=yes"}) {
        // The newlines on both sides demand the whole line, so "RestartSec=30" is not satisfied by
        // "RestartSec=300".
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
    }
    // The server writes no file: nothing below the read-only system is opened for it.
    EXPECT_EQ(unit.find("\nReadWritePaths="), std::string::npos);
}

TEST_F(Install, AnotherInstallationKeepsTheAdministratorsConfiguration) {
    auto config = Staged("conf", "quodex.cfg");
    auto users = Staged("conf", "users.cfg");
    // Kept to restore the shared tree at the end; the first text is also what the renewed sample
    // is compared with, as both start out with the same content.
    std::string before_config = ReadFile(config), before_users = ReadFile(users);
    std::ofstream(config) << "# changed by the administrator\n";
    std::ofstream(users) << "[201]\nExtension = 201\n";
    // Altered on purpose: had the sample been left intact, an installation that skips it would
    // look the same as one that renews it.
    std::ofstream(Staged("conf", "quodex.cfg.sample")) << "# damaged\n";
    Ran r = RunProgram("/usr/bin/env", {"DESTDIR=" + stage_->path().string(), places_["cmake"], "--install",
                                        fs::path(QUODEX_BINARY).parent_path().string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(config), "# changed by the administrator\n");
    EXPECT_EQ(ReadFile(users), "[201]\nExtension = 201\n");
    EXPECT_EQ(ReadFile(Staged("conf", "quodex.cfg.sample")), before_config) << "the sample is always renewed";
    // Only these two files need restoring, because the sample was written again by the
    // installation.
    std::ofstream(config) << before_config;
    std::ofstream(users) << before_users;
}

TEST_F(Install, TheUnitVerifies) {
    // The unit as installed, pointed at the staged binary and configuration.
    TempDir dir;
    std::string unit = ReadFile(Staged("unit", "quodex.service"));
    // The verification also looks for the program named in ExecStart, which exists only below the
    // staging root.
    unit = Replace(unit, "ExecStart=" + places_["sbin"] + "/quodex --config " + places_["conf"],
                   "ExecStart=" + Staged("sbin").string() + "/quodex --config " + Staged("conf").string());
    // The copy keeps the .service ending, since systemd takes the type of a unit from it.
    auto copy = dir.Write("quodex.service", unit);
    Ran r = RunProgram("/usr/bin/systemd-analyze", {"verify", copy.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Checked besides the status, because an unknown key is only warned about and need not change
    // the exit status.
    EXPECT_EQ(r.err, "") << "systemd names every key it does not take";

    // The check sees a broken unit: a key misspelt, a binary that is not there.
    auto broken = dir.Write("quodex.service", Replace(unit, "ProtectSystem=", "ProtectSytem="));
    EXPECT_NE(RunProgram("/usr/bin/systemd-analyze", {"verify", broken.string()}).err, "");
}

TEST_F(Install, TheInstalledServerStartsWithTheInstalledConfiguration) {
    amisim::Options o;
    // StagedConfig changes ports and paths but not the account, so the simulator has to accept the
    // one in the installed file.
    o.username = "kivo";  // the sample's account
    o.secret = "secret";
    amisim::Simulator sim(o);
    // The simulator starts first because its port goes into the configuration; 0 means that it
    // could not start.
    std::uint16_t ami_port = sim.Start();
    ASSERT_NE(ami_port, 0);
    std::uint16_t http_port = FreePort();
    TempDir dir;
    auto config = dir.Write("quodex.cfg", StagedConfig(http_port, ami_port)).string();

    // The check first, as an administrator would.
    Ran checked = RunProgram(Staged("sbin", "quodex").string(), {"--check-config", "-c", config});
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("configuration " + config + " test is successful"), std::string::npos)
        << checked.out;

    ChildProcess server(Staged("sbin", "quodex").string(), {"--config", config});
    // This shows that the manager link is up but says nothing about the HTTP port, which is why
    // the login page is polled next.
    ASSERT_TRUE(sim.WaitForLogins(1, 20s)) << server.Stderr();
    HttpReply login;
    // Status 0 is taken as no answer yet, and any real reply ends the loop, even an error, so that
    // the check below can show it. The limit is 200 pauses of 50 ms, about 10 s.
    for (int i = 0; i < 200 && (login = HttpGet(http_port, "/kivo/login")).status == 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(login.status, 200) << server.Stderr();
    EXPECT_NE(login.body.find("action=\"/kivo/login\""), std::string::npos) << login.body;
    auto css = HttpGet(http_port, "/css/portal.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, ReadFile(Staged("web", "css/portal.css")));

    // No CDR database in the installed configuration: told once, also after a re-read.
    const std::string no_cdr =
        "No [MysqlCdr] section in " + config + ": call-detail records are not corrected";
    // The first message is awaited before /reload. A count of one afterwards then shows that
    // reading the configuration again did not repeat it.
    EXPECT_TRUE(server.WaitForStderr(no_cdr)) << server.Stderr();
    EXPECT_EQ(HttpGet(http_port, "/reload").status, 200);
    EXPECT_EQ(Count(server.Stderr(), no_cdr), 1u) << server.Stderr();
    EXPECT_TRUE(server.Running()) << server.Stderr();
}

TEST_F(Install, CheckConfigNamesTheFileLineAndKey) {
    std::uint16_t http_port = FreePort();
    TempDir dir;
    // No simulator runs in this test; the port only fills the key, and the expected output has no
    // complaint about it.
    std::string config = StagedConfig(http_port, 5038);
    config = SetKey(config, "BaseDir", "/nonexistent/web");
    auto path = dir.Write("quodex.cfg", config).string();
    int line = 1;
    // Works out the line number instead of fixing it, so the sample may grow. It starts at the
    // newline before the key and walks back, adding one per newline. In "A\nB\nBaseDir = x" these
    // are at 3 and 1, so `line` goes from 1 to 3. The test for pos > 0 keeps pos - 1 from wrapping
    // around.
    for (auto pos = config.find("\nBaseDir = "); pos != std::string::npos && pos > 0;
         pos = config.rfind('\n', pos - 1))
        ++line;
    Ran r = RunProgram(Staged("sbin", "quodex").string(), {"--check-config", "--config", path});
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, which fixes the order too: error, warning, summary. The
    // warning is not counted, hence "1 error". It appears because the installed users file has no
    // user, so this test relies on that file being in its installed state.
    EXPECT_EQ(r.out, "error: " + path + ":" + std::to_string(line) +
                         ": [Quodex] BaseDir: the portal folder /nonexistent/web does not exist\n"
                         "warning: " +
                         Staged("conf", "users.cfg").string() +
                         ": the users file names no user: nobody can log in\n"
                         "configuration " +
                         path + " test failed: 1 error\n");
    EXPECT_EQ(ReadFile(path), config) << "the check changes nothing";
}

TEST_F(Install, TheDebianPackage) {
    TempDir dir;
    fs::path build = fs::path(QUODEX_BINARY).parent_path();
    // The package is built into the temporary folder, so the build tree gets no .deb. Packing
    // takes longer than the other commands, hence 300 s instead of the default 120 s.
    Ran made = RunProgram(
        places_["cpack"],
        {"-G", "DEB", "--config", (build / "CPackConfig.cmake").string(), "-B", dir.path().string()}, 300s);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    fs::path deb;
    // The package is found by its extension, so its file name, which can carry version and
    // architecture, need not be known here.
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty()) << made.out;

    Ran info = RunProgram("/usr/bin/dpkg-deb", {"-I", deb.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    // The newline at the end makes the value exact: "Version: 1.3.1" alone would also accept
    // 1.3.10.
    for (const char* field : {"Package: quodex\n", "Version: 1.3.1\n", "Section: net\n"})
        EXPECT_NE(info.out.find(field), std::string::npos) << field << info.out;
    std::smatch depends;
    // dpkg-deb indents the fields by one space. With the newline and that space in front,
    // "Pre-Depends:" cannot match, and the group takes the rest of the line only.
    ASSERT_TRUE(std::regex_search(info.out, depends, std::regex("\n Depends: ([^\n]*)"))) << info.out;
    // A part of the name is enough, so a package with a suffix, such as libssl3t64, is accepted as
    // well.
    for (const char* dependency : {"php-cgi", "adduser", "libssl3", "libmariadb3"})
        EXPECT_NE(depends[1].str().find(dependency), std::string::npos) << dependency;

    Ran conffiles = RunProgram("/usr/bin/dpkg-deb", {"-I", deb.string(), "conffiles"});
    // dpkg keeps an administrator's changes to the files listed here when it upgrades. The exact
    // comparison also shows that the samples are not among them and are simply replaced.
    EXPECT_EQ(conffiles.out, places_["conf"] + "/quodex.cfg\n" + places_["conf"] + "/users.cfg\n");
    Ran postinst = RunProgram("/usr/bin/dpkg-deb", {"-I", deb.string(), "postinst"});
    EXPECT_NE(postinst.out.find("adduser --system --ingroup quodex"), std::string::npos) << postinst.out;
    EXPECT_NE(postinst.out.find("chown root:quodex"), std::string::npos) << postinst.out;

    Ran contents = RunProgram("/usr/bin/dpkg-deb", {"-c", deb.string()});
    for (const std::string& file : std::vector<std::string>{
             places_["sbin"] + "/quodex", places_["unit"] + "/quodex.service",
             places_["web"] + "/templates/index.html", places_["web"] + "/css/portal.css",
             places_["conf"] + "/quodex.cfg", places_["conf"] + "/users.cfg",
             places_["conf"] + "/quodex.cfg.sample", places_["doc"] + "/README.md"})
        EXPECT_NE(contents.out.find(" ." + file + "\n"), std::string::npos) << file << "\n" << contents.out;
    EXPECT_EQ(contents.out.find(".gitkeep"), std::string::npos);
    // The archive holds root as group; the change to root:quodex, which lets the service read the
    // file, is made by the postinst script checked above.
    EXPECT_NE(contents.out.find("-rw-r----- root/root"), std::string::npos) << "the configuration is closed";

    // The packaged configuration and unit name the packaged places.
    TempDir unpacked;
    // Unpacking with -x neither installs the package nor runs its scripts, so the test needs no
    // root rights and leaves the host as it is.
    ASSERT_EQ(RunProgram("/usr/bin/dpkg-deb", {"-x", deb.string(), unpacked.path().string()}).status, 0);
    std::string config = ReadFile(unpacked.path().string() + places_["conf"] + "/quodex.cfg");
    EXPECT_NE(config.find("\nBaseDir = " + places_["web"] + "\n"), std::string::npos);
    EXPECT_NE(config.find("\nUsersConfFile = " + places_["conf"] + "/users.cfg\n"), std::string::npos);
    EXPECT_NE(
        ReadFile(unpacked.path().string() + places_["unit"] + "/quodex.service")
            .find("\nExecStart=" + places_["sbin"] + "/quodex --config " + places_["conf"] + "/quodex.cfg\n"),
        std::string::npos);
}

}  // namespace
}  // namespace quodex::testing
