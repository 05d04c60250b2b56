/*
 * Runs the configuration check against real files in a temporary folder and tests ModeAllowsRead
 * on its own with invented modes. Cases build a main file and a users file from templates, pass
 * them to CheckConfiguration and compare the problems found, in order. Others run RunCheckConfig
 * on the same files and compare the printed report and the exit status. The fixture holds the
 * folder, the environment handed to the check and the path of the main file, which Check sets, so
 * cases that call RunCheckConfig or chmod must call Check first.
 */
#include "main/check_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.hpp"

namespace quodex::app {
namespace {

using Severity = ConfigProblem::Severity;
using testing::TempDir;

// Works from left to right and resumes after the inserted text, so a replacement that itself
// contains the pattern is not expanded again. The pattern must not be empty: it would match at
// every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// A portal folder, a users file with one user and a main file naming both. Cases write their
// own main file and users file from templates where {DIR} stands for the folder.
class CheckConfigTest : public ::testing::Test {
  protected:
    // Lays out the folders and pages whose absence the check reports, so a case gets only the
    // problems its own files cause. The php-cgi path is a fixed string, which keeps the results
    // the same on machines without php-cgi.
    void SetUp() override {
        for (const char* sub : {"web/images", "web/css", "web/js", "web/php", "web/templates/admin"})
            dir_.Mkdir(sub);
        for (const char* page :
             {"web/templates/index.html", "web/templates/login.html", "web/templates/admin/login.html"})
            dir_.Write(page, "page");
        env_.php_cgi_found = "/usr/bin/php-cgi";
    }

    std::string Dir() const { return dir_.path().string(); }

    // Writes both files under the same two names each time, so a loop of cases can share one
    // folder. {DIR} is expanded in both texts before writing. The environment is passed as it
    // stands at the call, so a case must change env_ beforehand.
    std::vector<ConfigProblem> Check(const std::string& main, const std::string& users = kUsers) {
        dir_.Write("users.cfg", Replace(users, "{DIR}", Dir()));
        path_ = dir_.Write("quodex.cfg", Replace(main, "{DIR}", Dir())).string();
        return CheckConfiguration(path_, env_);
    }

    // The section name and Extension agree on purpose: a user whose Extension differs from the
    // section draws a warning.
    static constexpr const char* kUsers = "[201]\nExtension = 201\nName = Alice\n";
    // Lines 1-3 name the portal and the users file; the AMI account completes it.
    static constexpr const char* kGood =
        "[Quodex]\nBaseDir = {DIR}/web\nUsersConfFile = {DIR}/users.cfg\n"
        "PhpMd5Key = 0123456789\nPhpMd5KeyTimeAt = 4\nPhpHashKey = abc\n"
        "[AMI]\nManagerUsername = kivo\nManagerPassword = secret\n";

    TempDir dir_;
    CheckEnvironment env_;
    // Main file of the latest Check call, empty until then.
    std::string path_;
};

// The comparison with an empty list covers warnings too, not just errors. The report is then the
// success line alone, without a count in brackets.
TEST_F(CheckConfigTest, AGoodConfigurationHasNoProblem) {
    EXPECT_EQ(Check(kGood), std::vector<ConfigProblem>{});
    std::ostringstream out;
    EXPECT_EQ(RunCheckConfig(path_, env_, out), 0);
    EXPECT_EQ(out.str(), "configuration " + path_ + " test is successful\n");
}

// Each broken configuration gives exactly the problems listed, with file ("main" or "users"),
// line and key; the text need only contain the words an administrator acts on.
TEST_F(CheckConfigTest, BrokenConfigurations) {
    // One expected problem. The file may also be a path with {DIR} in it, for a problem about a
    // file that is neither of the two written by Check.
    struct Expected {
        Severity severity;
        const char* file;
        // Counted from 1, comments and blank lines included. It is 0 when no line can be blamed,
        // as with a users file that does not exist or an [AMI] section that is absent.
        int line;
        const char* section;
        const char* key;
        // May contain {DIR}, which is expanded before the search.
        const char* contains;
    };
    struct Case {
        const char* name;
        std::string main;
        std::string users;
        std::vector<Expected> problems;
    };
    const std::string users = kUsers;
    const std::string tail =
        "PhpMd5Key = 0123456789\nPhpMd5KeyTimeAt = 4\nPhpHashKey = abc\n"
        "[AMI]\nManagerUsername = kivo\nManagerPassword = secret\n";
    const Severity E = Severity::kError, W = Severity::kWarning;
    const Case cases[] = {
        {"portal folder missing",
         "[Quodex]\nBaseDir = {DIR}/nowhere\nUsersConfFile = {DIR}/users.cfg\n" + tail,
         users,
         {{E, "main", 2, "Quodex", "BaseDir", "the portal folder {DIR}/nowhere does not exist"}}},
        {"portal folder is a file",
         "[Quodex]\nBaseDir = {DIR}/users.cfg\nUsersConfFile = {DIR}/users.cfg\n" + tail,
         users,
         {{E, "main", 2, "Quodex", "BaseDir", "is not a folder"}}},
        {"users file missing, named as such",
         "[Quodex]\nBaseDir = {DIR}/web\nUsersConfFile = {DIR}/user.cfg\n" + tail,
         users,
         {{E, "{DIR}/user.cfg", 0, "", "",
           "the users file (UsersConfFile of [Quodex]) {DIR}/user.cfg does not exist"}}},
        {"required keys missing",
         "[Quodex]\nLanguage = en\n" + tail,
         users,
         {{E, "main", 1, "Quodex", "BaseDir", "missing"},
          {E, "main", 1, "Quodex", "UsersConfFile", "missing"}}},
        // Inside a section such a line continues the value above; before the first one it cannot.
        {"unparsable main line",
         "# fine\n\nno separator here\n" + std::string(kGood),
         users,
         {{E, "main", 3, "", "", "could not parse line: no separator here"}}},
        {"unparsable users line",
         kGood,
         "\n201 Alice\n[201]\nExtension = 201\n",
         {{E, "users", 2, "", "", "could not parse line: 201 Alice"}}},
        {"misspelt key and a repeated one",
         std::string(kGood) + "[AMI]\nManagerHots = pbx\nManagerUsername = admin\n",
         users,
         {{W, "main", 11, "AMI", "ManagerHots", "unknown key"},
          {W, "main", 12, "AMI", "ManagerUsername", "given again (first on line 8)"}}},
        {"values the reader would not take",
         std::string(kGood) + "ManagerPort = 50x\nWatchdogInterval = 10\nDebug = loud\n"
                              "[WebSocket]\nEnableSummaryUpdates = maybe\nMobileNonce = short\n",
         users,
         {{E, "main", 10, "AMI", "ManagerPort", "could not parse int value: 50x"},
          {E, "main", 11, "AMI", "WatchdogInterval", "out of range (50 to 3600000)"},
          {E, "main", 12, "AMI", "Debug", "neither a switch"},
          {E, "main", 14, "WebSocket", "EnableSummaryUpdates", "could not parse bool value: maybe"},
          {E, "main", 15, "WebSocket", "MobileNonce", "has 5 characters, needs exactly 32"}}},
        {"certificate file that does not exist",
         std::string(kGood) + "[Push]\nApnsCertFile = {DIR}/apns.pem\n",
         users,
         {{E, "main", 11, "Push", "ApnsCertFile", "the file {DIR}/apns.pem does not exist"}}},
        {"portal without its templates folder",
         "[Quodex]\nBaseDir = {DIR}/web/templates\nUsersConfFile = {DIR}/users.cfg\n" + tail,
         users,
         {{E, "main", 2, "Quodex", "BaseDir",
           "the portal's images/ folder {DIR}/web/templates/images does not exist"},
          {E, "main", 2, "Quodex", "BaseDir", "css/"},
          {E, "main", 2, "Quodex", "BaseDir", "js/"},
          {E, "main", 2, "Quodex", "BaseDir", "php/"},
          {E, "main", 2, "Quodex", "BaseDir", "templates/"},
          {W, "main", 2, "Quodex", "BaseDir", "templates/index.html does not exist"},
          {W, "main", 2, "Quodex", "BaseDir", "templates/login.html does not exist"},
          {W, "main", 2, "Quodex", "BaseDir", "templates/admin/login.html does not exist"}}},
        {"digest key of the wrong length",
         "[Quodex]\nBaseDir = {DIR}/web\nUsersConfFile = {DIR}/users.cfg\nPhpMd5Key = short\n"
         "PhpMd5KeyTimeAt = 4\nPhpHashKey = abc\n[AMI]\nManagerUsername = kivo\nManagerPassword = secret\n",
         users,
         {{E, "main", 4, "Quodex", "PhpMd5Key", "PhpMd5Key must be 10 characters long"}}},
        {"no AMI account, no CDR table",
         "[Quodex]\nBaseDir = {DIR}/web\nUsersConfFile = {DIR}/users.cfg\nPhpMd5Key = 0123456789\n"
         "PhpMd5KeyTimeAt = 4\nPhpHashKey = abc\n[MysqlCdr]\nHostname = db\n",
         users,
         {{W, "main", 0, "AMI", "ManagerUsername", "AMI Configuration Not Complete"},
          {E, "main", 7, "MysqlCdr", "Table", "missing"}}},
        {"users file problems",
         kGood,
         "[201]\nName = Alice\n[202]\nExtension = 2020\nBaseDir = {DIR}/gone\n",
         {{E, "users", 1, "201", "Extension", "missing"},
          {W, "users", 4, "202", "Extension", "is 2020 under the section [202]"},
          {E, "users", 5, "202", "BaseDir", "the portal folder {DIR}/gone does not exist"}}},
        {"users file without users", kGood, "# nobody yet\n", {{W, "users", 0, "", "", "names no user"}}},
    };
    for (const auto& c : cases) {
        auto problems = Check(c.main, c.users);
        // A different count ends the whole test here, since the loop below indexes both lists with
        // the same i.
        ASSERT_EQ(problems.size(), c.problems.size()) << c.name << ":\n"
                                                      << [&] {
                                                             // Evaluated only when the assertion fails; it lists
                                                             // all problems found, so the extra or absent one can
                                                             // be seen.
                                                             std::string all;
                                                             for (const auto& p : problems)
                                                                 all += FormatProblem(p) + "\n";
                                                             return all;
                                                         }();
        for (std::size_t i = 0; i < problems.size(); ++i) {
            const auto& got = problems[i];
            const auto& want = c.problems[i];
            std::string file = want.file;
            // The short names become real paths here, because the temporary folder is known only
            // at run time. Other values pass through and get their {DIR} expanded in the
            // comparison below.
            if (file == "main") file = path_;
            if (file == "users") file = Dir() + "/users.cfg";
            std::string where =
                std::string(c.name) + ", problem " + std::to_string(i) + ": " + FormatProblem(got);
            EXPECT_EQ(got.severity, want.severity) << where;
            EXPECT_EQ(got.file, Replace(file, "{DIR}", Dir())) << where;
            EXPECT_EQ(got.line, want.line) << where;
            EXPECT_EQ(got.section, want.section) << where;
            EXPECT_EQ(got.key, want.key) << where;
            // A search, not an equality, so the wording around the expected words may change
            // without breaking the case.
            EXPECT_NE(got.text.find(Replace(want.contains, "{DIR}", Dir())), std::string::npos) << where;
        }
    }
}

// A configured PhpCgiPath takes precedence over the path found on the machine: the last case fails
// although one was found, and the third passes although none was.
TEST_F(CheckConfigTest, PhpCgiEitherFoundOrConfigured) {
    struct Case {
        const char* name;
        std::string found;
        std::string configured;  // a PhpCgiPath line, or nothing
        const char* problem;     // "" for none
    } cases[] = {
        {"found on this machine", "/usr/bin/php-cgi", "", ""},
        {"none found, none configured", "", "", "No php-cgi is not install"},
        {"configured and runnable", "", "PhpCgiPath = /bin/sh\n", ""},
        {"configured but missing", "/usr/bin/php-cgi", "PhpCgiPath = {DIR}/php-cgi\n",
         "no such file or directory"},
    };
    // The appended text opens [Quodex] a second time after [AMI]. The cases that expect no problem
    // also show that reopening a section draws no warning.
    for (const auto& c : cases) {
        env_.php_cgi_found = c.found;
        auto problems = Check(std::string(kGood) + "[Quodex]\n" + c.configured);
        if (std::string(c.problem).empty()) {
            // The message is built only when the expectation fails, that is when the list has a
            // first element to show.
            EXPECT_TRUE(problems.empty()) << c.name << ": " << FormatProblem(problems.front());
            continue;
        }
        ASSERT_EQ(problems.size(), 1u) << c.name;
        EXPECT_EQ(problems[0].key, "PhpCgiPath") << c.name;
        EXPECT_NE(problems[0].text.find(c.problem), std::string::npos) << c.name << ": " << problems[0].text;
    }
}

// As root every file opens; what the service's own user could read is judged from the modes.
TEST_F(CheckConfigTest, FilesTheServiceUserCannotRead) {
    // The temporary files are expected to belong to another user and group than 4242, so the last
    // mode digit decides: 0600 shuts this account out and 0644 lets it read.
    env_.service_account = Account{"quodex", 4242, 4242, {}};
    // Called only to write the files; its result is ignored. The modes are set afterwards and
    // CheckConfiguration is then called directly, without writing the files again.
    Check(kGood);
    ::chmod(path_.c_str(), 0600);
    ::chmod((Dir() + "/users.cfg").c_str(), 0644);
    auto problems = CheckConfiguration(path_, env_);
    // Exactly one problem: the main file is closed to the account, and nothing is reported for the
    // users file, which is open.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file, path_);
    EXPECT_NE(problems[0].text.find("the service's user quodex cannot read it: permission denied"),
              std::string::npos)
        << problems[0].text;
    // The file is there, so an administrator must not be sent looking for a missing one.
    EXPECT_EQ(problems[0].text.find("does not exist"), std::string::npos) << problems[0].text;

    ::chmod(path_.c_str(), 0644);
    ::chmod((Dir() + "/users.cfg").c_str(), 0600);
    // Now the modes are swapped: the main file is readable, so the check gets as far as the users
    // file and blames that one.
    problems = CheckConfiguration(path_, env_);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file, Dir() + "/users.cfg");
    EXPECT_NE(problems[0].text.find("the users file"), std::string::npos) << problems[0].text;
}

// The account has uid 100, primary group 200 and the extra group 300. Mode 0640 therefore admits
// it through group 200 or 300 but not through 400, where the digit for others counts and only 0644
// helps. A folder needs the execute bit as well as the read bit: 0740 is refused to the group and
// 0750 is accepted.
TEST(ModeAllowsRead, OwnerGroupOther) {
    const Account user{"quodex", 100, 200, {300}};
    struct Case {
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool allowed;
    } cases[] = {
        {100, 0, S_IFREG | 0400, true},  {100, 0, S_IFREG | 0040, false}, {0, 200, S_IFREG | 0640, true},
        {0, 300, S_IFREG | 0640, true},  {0, 400, S_IFREG | 0640, false}, {0, 400, S_IFREG | 0644, true},
        {0, 200, S_IFDIR | 0740, false}, {0, 200, S_IFDIR | 0750, true},  {0, 0, S_IFREG | 0600, false},
    };
    for (const auto& c : cases) {
        // Zeroed first, so the fields that are not set below have a defined value.
        struct stat st {};
        st.st_uid = c.owner;
        st.st_gid = c.group;
        st.st_mode = c.mode;
        EXPECT_EQ(ModeAllowsRead(st, user), c.allowed)
            << c.owner << ":" << c.group << " " << std::oct << c.mode;
    }
    // No permission bit is set at all, yet uid 0 may read, as root is not bound by the read bits.
    struct stat closed {};
    closed.st_mode = S_IFREG;
    EXPECT_TRUE(ModeAllowsRead(closed, Account{"root", 0, 0, {}}));
}

// Fixes the exact report: one line per problem with severity, path, line, section, key and text,
// then a summary. The exit status is 1 as soon as there is an error. The failed summary counts the
// error and leaves out the warning printed above it.
TEST_F(CheckConfigTest, ReportLinesAndExitStatus) {
    Check(
        "[Quodex]\nBaseDir = {DIR}/nowhere\nUsersConfFile = {DIR}/users.cfg\n"
        "PhpMd5Key = 0123456789\nPhpMd5KeyTimeAt = 4\nPhpHashKey = abc\n"
        "[AMI]\nManagerUsername = kivo\nManagerPassword = secret\nYeastar = true\n");
    std::ostringstream out;
    EXPECT_EQ(RunCheckConfig(path_, env_, out), 1);
    EXPECT_EQ(out.str(), "error: " + path_ + ":2: [Quodex] BaseDir: the portal folder " + Dir() +
                             "/nowhere does not exist\n"
                             "warning: " +
                             path_ +
                             ":10: [AMI] Yeastar: unknown key; the server ignores it (misspelt?)\n"
                             "configuration " +
                             path_ + " test failed: 1 error\n");

    // Warnings alone pass.
    Check(std::string(kGood) + "Yeastar = true\n");
    // Empties the stream, otherwise the second report would be appended to the first and the
    // comparison would fail.
    out.str("");
    EXPECT_EQ(RunCheckConfig(path_, env_, out), 0);
    EXPECT_EQ(out.str(), "warning: " + path_ +
                             ":10: [AMI] Yeastar: unknown key; the server ignores it (misspelt?)\n"
                             "configuration " +
                             path_ + " test is successful (1 warning)\n");
}

}  // namespace
}  // namespace quodex::app
