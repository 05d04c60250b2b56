/*
 * Runs Settings against real files: the fixture creates a temporary web root and a config path,
 * and the tests write config text, have it read, and compare the published snapshots, returned
 * errors and captured log lines. ReadQuodexConfig comes first, because the webserver, AMI, CDR and
 * WebSocket readers take no path and work on the file it loaded. Snapshots are handed out through
 * pointers, so one fetched before a re-read can be compared with its successor. The log is a
 * shared stream that Take empties, so the order of reads and Takes decides what an assertion sees.
 */
#include "configs/settings.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quodex::configs {
namespace {

using quodex::testing::TempDir;
using quodex::testing::LogCapture;
using Lines = std::vector<std::string>;

class SettingsTest : public ::testing::Test {
  protected:
    // The initialisers depend on the declaration order of the members: dir_ must exist before
    // base_ and cfg_ are derived from it, and cfg_ before settings_ receives it. The folders are
    // needed because ReadQuodexConfig fails when one it checks is absent under BaseDir. The config
    // file itself does not exist until a test writes it.
    SettingsTest()
        : base_(dir_.path() / "web"), cfg_((dir_.path() / "quodex.cfg").string()), settings_(cfg_) {
        for (const char* f : {"images", "css", "js", "php", "templates"}) dir_.Mkdir(std::string("web/") + f);
    }

    // The smallest text that reads without error; dropping BaseDir or UsersConfFile makes the read
    // fail. It ends inside [Quodex], so appended text such as "Language = de" still belongs to
    // that section until a new header opens another.
    std::string Quodex() const {
        return "[Quodex]\nBaseDir = " + base_.string() + "\nUsersConfFile = /u.cfg\n";
    }
    void WriteConfig(const std::string& text) { dir_.Write("quodex.cfg", text); }
    // Loads a valid main section plus `extra` and forgets the lines that logged.
    void Load(const std::string& extra) {
        WriteConfig(Quodex() + extra);
        // A failed ASSERT returns from Load only, not from the calling test, which then carries on
        // with whatever settings_ held before.
        ASSERT_FALSE(settings_.ReadQuodexConfig()) << extra;
        // A successful main read logs two lines, the file's location and the BaseDir. Left in
        // place, they would show up in the exact comparisons that follow a Load.
        log_.Take();
    }

    // Declared first and therefore destroyed last, so the directory outlives the Settings object
    // that reads from it.
    TempDir dir_;
    std::filesystem::path base_;
    std::string cfg_;
    Settings settings_;
    LogCapture log_;
};

TEST_F(SettingsTest, ReadQuodexConfigTakesDefaultsAndLogs) {
    WriteConfig(Quodex());
    EXPECT_FALSE(settings_.ReadQuodexConfig());
    // The whole list is compared, so an extra line, a changed order or a lost double space after
    // "@" fails too.
    EXPECT_EQ(log_.Take(), (Lines{"quodex.cfg located @  " + cfg_, "Quodex BaseDir: " + base_.string()}));
    auto q = settings_.quodex();
    EXPECT_EQ(q->BaseDir, base_.string());
    EXPECT_EQ(q->UsersConfFile, "/u.cfg");
    // Language, ListenPort and RedirectPath are not in the file, so these are the built-in
    // defaults.
    EXPECT_EQ(q->Language, "en");
    EXPECT_EQ(q->ListenPort, "80");
    EXPECT_EQ(q->RedirectPath, "kivo");
    EXPECT_TRUE(settings_.file()->HasSection("Quodex"));
}

TEST_F(SettingsTest, ReReadPublishesNewSnapshotAndLeavesOldOnesAlone) {
    // ListenPort is given twice, once with a colon and once with an equals sign. Both separators
    // parse and the later line wins, giving 8080.
    WriteConfig(Quodex() + "Language = de\nListenPort: 80\nListenPort = 8080\nRedirectPath = portal\n");
    ASSERT_FALSE(settings_.ReadQuodexConfig());
    auto before = settings_.quodex();
    EXPECT_EQ(before->Language, "de");
    EXPECT_EQ(before->ListenPort, "8080");
    EXPECT_EQ(before->RedirectPath, "portal");

    WriteConfig(Quodex() + "ListenPort = 9090\n");
    ASSERT_FALSE(settings_.ReadQuodexConfig());
    EXPECT_EQ(settings_.quodex()->ListenPort, "9090");
    // Language is gone from the second file and falls back to "en" instead of keeping "de": a
    // re-read of this section starts from the defaults. The AMI host and port behave differently
    // and keep their last values.
    EXPECT_EQ(settings_.quodex()->Language, "en");
    EXPECT_EQ(before->ListenPort, "8080");
    EXPECT_EQ(before->Language, "de");
}

TEST_F(SettingsTest, ReadQuodexConfigFatalErrors) {
    const std::string base = base_.string();
    // A line without a separator is an error only where there is no option to continue. "xyz" at
    // the top of the file cannot be parsed, whereas "Yeastar" after BaseDir is joined to that
    // value with a line break. BaseDir then names a folder that does not exist, and the check
    // stops at its images subfolder, which is why that message spans two lines.
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"xyz\n" + Quodex(), "Error in reading the configuration file: could not parse line: xyz"},
        {"[Quodex]\nUsersConfFile = /u.cfg\n", "quodex.cfg: option not found: BaseDir"},
        {"[Quodex]\nBaseDir = " + base + "\n", "quodex.cfg: option not found: UsersConfFile"},
        {"[AMI]\n", "quodex.cfg: section not found: Quodex"},
        {"[Quodex]\nBaseDir = " + base + "\nYeastar\nUsersConfFile = /u.cfg\n",
         "Error, Please check the BaseDir is correct. open " + base +
             "\nYeastar/images: no such file or directory"},
    };
    for (const auto& c : cases) {
        WriteConfig(c.text);
        EXPECT_EQ(settings_.ReadQuodexConfig().text(), c.want) << c.text;
    }

    // The other folders are still there, so the error has to name templates.
    std::filesystem::remove(base_ / "templates");
    WriteConfig(Quodex());
    EXPECT_EQ(settings_.ReadQuodexConfig().text(), "Error, Please check the BaseDir is correct. open " +
                                                       base + "/templates: no such file or directory");

    std::filesystem::remove(cfg_);
    EXPECT_EQ(settings_.ReadQuodexConfig().text(),
              "Error in reading the configuration file: open " + cfg_ + ": no such file or directory");
}

TEST_F(SettingsTest, CheckBaseDirReportsTheFirstMissingFolder) {
    EXPECT_FALSE(Settings::CheckBaseDir(base_.string()));
    // A trailing slash on BaseDir is accepted.
    EXPECT_FALSE(Settings::CheckBaseDir(base_.string() + "/"));
    // templates is removed first, yet css is reported: the check follows its own fixed order and
    // stops at the first gap.
    std::filesystem::remove(base_ / "templates");
    std::filesystem::remove(base_ / "css");
    EXPECT_EQ(Settings::CheckBaseDir(base_.string()).text(),
              "open " + base_.string() + "/css: no such file or directory");
}

TEST(SettingsStatic, CheckQuodexConfigFile) {
    TempDir dir;
    auto a = dir.Write("a.cfg", "").string();
    auto b = dir.Write("b.cfg", "").string();
    auto missing = (dir.path() / "missing.cfg").string();
    // The order of the list decides, not the names: missing is skipped and b is taken although a
    // exists as well.
    EXPECT_EQ(Settings::CheckQuodexConfigFile({missing, b, a}).value, b);
    EXPECT_EQ(Settings::CheckQuodexConfigFile({"/nonexistent/etc/quodex/quodex.cfg"}).err.text(),
              "Could not find a configuration file in any of the following paths: "
              "[/nonexistent/etc/quodex/quodex.cfg]");
    // The paths tried are listed in the order given, separated by single spaces.
    EXPECT_EQ(Settings::CheckQuodexConfigFile({missing, "/nonexistent/x"}).err.text(),
              "Could not find a configuration file in any of the following paths: [" + missing +
                  " /nonexistent/x]");
}

TEST(SettingsStatic, FindPhpCgiTakesTheFirstMatchInByteOrder) {
    TempDir dir;
    // The wildcards cover both a directory and part of the file name, so candidates can come from
    // different directories.
    const std::string pattern = (dir.path() / "*/bin/php*-cgi").string();
    // No match gives an empty string, not an error.
    EXPECT_EQ(Settings::FindPhpCgi(pattern), "");
    dir.Write("usr/bin/php8.2-cgi", "");
    dir.Write("usr/bin/php", "");
    EXPECT_EQ(Settings::FindPhpCgi(pattern), (dir.path() / "usr/bin/php8.2-cgi").string());
    // The star also matches nothing, so "php-cgi" fits the pattern. "opt" sorts before "usr", so
    // this file wins although it was written last.
    dir.Write("opt/bin/php-cgi", "");
    EXPECT_EQ(Settings::FindPhpCgi(pattern), (dir.path() / "opt/bin/php-cgi").string());
}

TEST_F(SettingsTest, ReadWebserverConfig) {
    Load("");
    // The argument is the interpreter to use when the file sets no PhpCgiPath; with neither, the
    // read fails, as the empty argument below shows.
    EXPECT_FALSE(settings_.ReadWebserverConfig("/usr/bin/php-cgi"));
    EXPECT_EQ(settings_.webserver()->PhpCgiPath, "/usr/bin/php-cgi");
    EXPECT_EQ(settings_.webserver()->AdminPassword, "");
    EXPECT_EQ(settings_.ReadWebserverConfig("").text(), "No php-cgi is not install");

    Load("AdminPassword = s3cret\nPhpCgiPath = /opt/php/bin/php-cgi\n");
    EXPECT_FALSE(settings_.ReadWebserverConfig(""));
    EXPECT_EQ(settings_.webserver()->PhpCgiPath, "/opt/php/bin/php-cgi");
    EXPECT_EQ(settings_.webserver()->AdminPassword, "s3cret");

    Load("PhpCgiPath =\n");  // an empty value read still replaces the found interpreter
    EXPECT_EQ(settings_.ReadWebserverConfig("/usr/bin/php-cgi").text(), "No php-cgi is not install");
    EXPECT_TRUE(log_.Take().empty());
}

const char kCompleteAmi[] =
    "[AMI]\nManagerHost = 10.0.0.5 ; the exchange\nManagerPort = 5039\nManagerUsername = kivo\n"
    "ManagerPassword = pw\n";

TEST_F(SettingsTest, AmiDebugIsReadAsBooleanAndAsInteger) {
    // One Debug line feeds two settings, parsed independently. "2" is no boolean, so forwarding
    // stays false while the level is 2; "1" is valid as both; "yes" is a boolean but no number, so
    // the level is 0.
    const struct {
        std::string line;
        bool forward;
        long long level;
    } cases[] = {
        {"Debug = 2\n", false, 2},
        {"Debug = 1\n", true, 1},
        {"Debug = yes\n", true, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        Load(kCompleteAmi + c.line);
        auto r = settings_.ReadActiveCallsConfig();
        EXPECT_FALSE(r.err) << r.err.text();
        EXPECT_FALSE(r.cdr_handle_err);
        EXPECT_EQ(settings_.ami()->ForwardAmi, c.forward) << c.line;
        EXPECT_EQ(settings_.ami()->DebugLevel, c.level) << c.line;
    }
    auto ami = settings_.ami();
    EXPECT_EQ(ami->ManagerHost, "10.0.0.5");
    EXPECT_EQ(ami->ManagerPort, "5039");
    EXPECT_EQ(ami->ManagerUsername, "kivo");
    EXPECT_EQ(ami->ManagerPassword, "pw");
    EXPECT_TRUE(log_.Take().empty());
}

TEST_F(SettingsTest, FlavourFlagsCountNonBooleansAsFalse) {
    // The flags come before kCompleteAmi because they belong to [Quodex]. "maybe" is read as false
    // without failing the read.
    Load(std::string("Yeastar = maybe\nNotFreePBX = on\nAsterisk6 = 1\n") + kCompleteAmi);
    settings_.ReadActiveCallsConfig();
    EXPECT_FALSE(settings_.flavour()->Yeastar);
    EXPECT_TRUE(settings_.flavour()->NotFreePBX);
    EXPECT_TRUE(settings_.flavour()->Asterisk6);

    Load(std::string("Yeastar = Yes\n") + kCompleteAmi);
    settings_.ReadActiveCallsConfig();
    EXPECT_TRUE(settings_.flavour()->Yeastar);
    // Asterisk6 was true after the first read and is absent now, so it returns to false.
    EXPECT_FALSE(settings_.flavour()->Asterisk6);
}

TEST_F(SettingsTest, IncompleteAmiLogsAndKeepsCurrentHostAndPort) {
    // ManagerPassword is present but empty, so no "option not found" line is expected for it,
    // unlike the three absent keys.
    Load("[AMI]\nManagerPassword =\n");
    auto r = settings_.ReadActiveCallsConfig();
    EXPECT_EQ(r.err.text(), "AMI Configuration Not Complete");
    EXPECT_FALSE(r.cdr_handle_err);
    EXPECT_EQ(log_.Take(), (Lines{
                               "quodex.cfg:  option not found: ManagerHost",
                               "AMI Manager Host is set to   localhost (Default)",
                               "quodex.cfg:  option not found: ManagerPort",
                               "AMI Manager Port is set to   5038 (Default)",
                               "quodex.cfg:  option not found: ManagerUsername",
                           }));
    EXPECT_EQ(settings_.ami()->ManagerHost, "localhost");
    EXPECT_EQ(settings_.ami()->ManagerPort, "5038");

    Load(kCompleteAmi);
    EXPECT_FALSE(settings_.ReadActiveCallsConfig().err);

    // Host and port disappear from the file: the values read last time stay.
    Load("[AMI]\nManagerUsername = kivo\n");
    EXPECT_EQ(settings_.ReadActiveCallsConfig().err.text(), "AMI Configuration Not Complete");
    EXPECT_EQ(log_.Take(), (Lines{
                               "quodex.cfg:  option not found: ManagerHost",
                               "AMI Manager Host is set to   10.0.0.5 (Default)",
                               "quodex.cfg:  option not found: ManagerPort",
                               "AMI Manager Port is set to   5039 (Default)",
                               "quodex.cfg:  option not found: ManagerPassword",
                           }));
    EXPECT_EQ(settings_.ami()->ManagerHost, "10.0.0.5");
    // The password is not carried over like host and port: "pw" from the previous read is replaced
    // by an empty string.
    EXPECT_EQ(settings_.ami()->ManagerPassword, "");

    Load("");  // no AMI section at all
    EXPECT_EQ(settings_.ReadActiveCallsConfig().err.text(), "AMI Configuration Not Complete");
    EXPECT_EQ(log_.Take().at(0), "quodex.cfg:  section not found: AMI");
}

TEST_F(SettingsTest, CdrSettingsReachTheHandleFactory) {
    std::vector<CdrDbSettings> seen;
    // Records each call; an empty Error means success. seen is captured by reference, so
    // ReadActiveCallsConfig must not run once this test body has ended.
    settings_.SetCdrHandleFactory([&](const CdrDbSettings& s) {
        seen.push_back(s);
        return Error{};
    });
    Load(std::string("[MysqlCdr]\nHostname = db\nDatabase = asteriskcdrdb\nUsername = u\nPassword = p\n"
                     "Table = \"cdr\"\n") +
         kCompleteAmi);
    EXPECT_FALSE(settings_.ReadActiveCallsConfig().cdr_handle_err);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Hostname, "db");
    EXPECT_EQ(seen[0].Database, "asteriskcdrdb");
    EXPECT_EQ(seen[0].Username, "u");
    EXPECT_EQ(seen[0].Password, "p");
    // The file has the table name in double quotes, and they are stripped.
    EXPECT_EQ(seen[0].Table, "cdr");
    EXPECT_EQ(settings_.cdr_db()->Table, "cdr");

    Load(kCompleteAmi);  // no MysqlCdr section: empty values, nothing logged
    settings_.ReadActiveCallsConfig();
    // The factory is called even without a MysqlCdr section, so it must cope with empty settings.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Hostname, "");
    EXPECT_EQ(seen[1].Table, "");
    EXPECT_TRUE(log_.Take().empty());
}

TEST_F(SettingsTest, CdrHandleFailureStopsTheRead) {
    settings_.SetCdrHandleFactory([](const CdrDbSettings&) { return Error::New("cannot create handle"); });
    // An empty AMI section would log missing options and return an incomplete error if it were
    // read, so silence here shows that the handle is created first.
    Load("[AMI]\n");
    auto r = settings_.ReadActiveCallsConfig();
    EXPECT_EQ(r.cdr_handle_err.text(), "cannot create handle");
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(log_.Take().empty());  // the AMI keys were not reached
}

TEST_F(SettingsTest, ReadWebsocketConfig) {
    Load(
        "[WebSocket]\nDebug = 3\nEnableAmiUpdates = off\nEnableHangupUpdates = maybe\nEnableErrorUpdates = "
        "0\n");
    settings_.ReadWebsocketConfig();
    auto ws = settings_.websocket();
    EXPECT_EQ(ws->Debug, 3);
    EXPECT_FALSE(ws->EnableAmiUpdates);
    EXPECT_TRUE(ws->EnableDetailedUpdates);
    EXPECT_TRUE(ws->EnableSummaryUpdates);
    // "maybe" leaves this switch at its default, true, whereas the flavour flags turn an
    // unreadable value into false.
    EXPECT_TRUE(ws->EnableHangupUpdates);
    EXPECT_TRUE(ws->EnableFeedbackUpdates);
    EXPECT_FALSE(ws->EnableErrorUpdates);
    EXPECT_TRUE(ws->EnableClientActionUpdates);

    Load("[WebSocket]\nDebug = lots\n");
    settings_.ReadWebsocketConfig();
    // A Debug value that is not a number counts as 0, and the switches turned off by the previous
    // file are on again.
    EXPECT_EQ(settings_.websocket()->Debug, 0);
    EXPECT_TRUE(settings_.websocket()->EnableAmiUpdates);
    EXPECT_TRUE(settings_.websocket()->EnableErrorUpdates);
}

}  // namespace
}  // namespace quodex::configs
