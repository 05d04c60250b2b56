/*
 * Checks how users are looked up in the users file, how a password is accepted, and how a user is
 * written into a query string or JSON. UsersConfig is loaded by Read and then answers FindUser and
 * IsExten from the last version that parsed. The resulting UserData authenticates against its own
 * portal password, or against a voicemail file when it has none. The last test replaces the users
 * file while several threads look users up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "configs/user_data.hpp"
#include "configs/users_config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "vmpassword/vmpassword.hpp"

namespace quodex::configs {
namespace {

using quodex::testing::TempDir;
using quodex::testing::LogCapture;
using vmpassword::VoicemailPasswords;

// Section 201 sets nearly everything, 202 brings its own BaseDir, and 203 has no Extension, which
// separates lookup by section name from the option's value.
const char kUsers[] =
    "Context = default-ctx ; DEFAULT options never reach a user\n"
    "[201]\n"
    "Extension = 201\n"
    "Terminal = SIP/201\n"
    "Context = from-internal\n"
    "Name = \"Alice Smith\"\n"
    "Mobile = 0612345678\n"
    "Password = secret\n"
    "Language = de\n"
    "[202]\n"
    "Extension = 202\n"
    "Name = Bob\n"
    "BaseDir = /srv/bob\n"
    "[203]\n"
    "Name = No Extension\n";

// Most of these lines are edge cases for the password match: a letter in the password, no comma
// after it, a space before the comma, two mailboxes on one line, and a leading semicolon.
const char kVoicemail[] =
    "[general]\n"
    "format=wav49|gsm|wav\n"
    "[default]\n"
    "201 => 1234,Alice Smith,alice@example.com\n"
    "[other]\n"
    "202=>9876,Bob\n"
    "203 => 55a5,Carol\n"
    "204 => 4321\n"
    "205 => 777 ,Dan\n"
    "x 1206 => 11, 206 => 22,\n"
    ";209 => 999,commented out but still a mailbox line\n";

class UsersTest : public ::testing::Test {
  protected:
    UsersTest()
        : users_path_(dir_.Write("users.cfg", kUsers).string()),
          vm_(dir_.Write("voicemail.conf", kVoicemail).string()) {}

    TempDir dir_;
    std::string users_path_;
    VoicemailPasswords vm_;
    LogCapture log_;
};

TEST_F(UsersTest, FindUserReadsTheUsersOwnSection) {
    UsersConfig users;
    ASSERT_FALSE(users.Read(users_path_));
    EXPECT_EQ(log_.Take(), std::vector<std::string>{"users.cfg located @  " + users_path_});

    // The positional values follow the field order Extension, Terminal, Context, Name, Mobile,
    // password, BaseDir, Language. Section 201 has no BaseDir, so the argument of FindUser fills
    // it.
    UserData alice{"201",        "SIP/201", "from-internal", "Alice Smith",
                   "0612345678", "secret",  "/srv/web",      "de"};
    EXPECT_EQ(users.FindUser("201", "/srv/web"), alice);
    // The user's own BaseDir beats the argument, and Context stays empty although the file sets
    // one above the first section.
    UserData bob{"202", "", "", "Bob", "", "", "/srv/bob", ""};
    EXPECT_EQ(users.FindUser("202", "/srv/web"), bob);
    UserData nameless{"", "", "", "No Extension", "", "", "/srv/web", ""};
    EXPECT_EQ(users.FindUser("203", "/srv/web"), nameless);
    // An unknown extension is no error: the result is an empty user with only BaseDir filled in,
    // so callers must check Extension or ask IsExten.
    UserData unknown;
    unknown.BaseDir = "/srv/web";
    EXPECT_EQ(users.FindUser("999", "/srv/web"), unknown);

    EXPECT_TRUE(users.IsExten("201"));
    EXPECT_TRUE(users.IsExten("203"));
    EXPECT_FALSE(users.IsExten("999"));
    EXPECT_FALSE(users.IsExten(""));
}

TEST_F(UsersTest, BrokenReReadKeepsThePreviousVersion) {
    UsersConfig users;
    ASSERT_FALSE(users.Read(users_path_));
    // "broken" directly follows a header, so there is no option whose value it could continue, and
    // parsing fails. The valid [201] section before it is discarded too.
    auto bad = dir_.Write("bad.cfg", "[201]\nExtension = 201\n[202]\nbroken\n").string();
    EXPECT_EQ(users.Read(bad).text(),
              "Error in reading the configuration file: could not parse line: broken "
              "(the users file, UsersConfFile of [Quodex])");
    auto missing = (dir_.path() / "none.cfg").string();
    EXPECT_EQ(users.Read(missing).text(),
              "Error in reading the configuration file: open " + missing +
                  ": no such file or directory (the users file, UsersConfFile of [Quodex])");
    // Two failed reads later, lookups still answer from the first file.
    EXPECT_TRUE(users.IsExten("202"));
}

TEST_F(UsersTest, AuthUsesThePortalPasswordElseVoicemail) {
    // In "x 1206 => 11, 206 => 22," the match is 1206 with 11; 206 comes second on the line and is
    // refused. "20" must not match as the start of 201 or 202. An empty password is refused even
    // when the extension has a mailbox.
    const struct {
        std::string extension;
        std::string portal_password;
        std::string given;
        bool want;
    } cases[] = {
        {"201", "secret", "secret", true},
        {"201", "secret", "Secret", false},
        {"201", "secret", "1234", false},  // voicemail not consulted once a portal password exists
        {"201", "", "1234", true},
        {"202", "", "9876", true},  // any voicemail context
        {"202", "", "9877", false},
        {"202", "", "", false},
        {"203", "", "55a5", false},  // only digits ever match
        {"204", "", "4321", false},  // no comma after the password
        {"205", "", "777", false},
        {"206", "", "22", false},  // only the leftmost mailbox of a line counts
        {"1206", "", "11", true},
        {"209", "", "999", true},  // sections and comments are not looked at
        {"20", "", "1234", false},
        {"", "", "", false},
    };
    for (const auto& c : cases) {
        UserData user;
        user.Extension = c.extension;
        user.password = c.portal_password;
        EXPECT_EQ(user.Auth(c.given, vm_), c.want) << c.extension << " / " << c.given;
    }
}

TEST(VoicemailPasswords, MissingFileRefusesAndSaysSo) {
    EXPECT_FALSE(VoicemailPasswords::CheckPattern());
    VoicemailPasswords vm("/nonexistent/voicemail.conf");
    ::testing::internal::CaptureStdout();
    // The message goes to standard output, not to the log, so the call has to sit between starting
    // and ending the capture.
    bool ok = vm.IsPassword("201", "1234");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error in Open\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(VoicemailPasswords().path(), "/etc/asterisk/voicemail.conf");
}

TEST(UserData, AddtoURL) {
    // The values are chosen for escaping: a space becomes "+", a real plus "%2B", the ampersand
    // "%26", the slash "%2F", and "ë" its two UTF-8 bytes.
    UserData user{"201", "SIP/201", "from-internal", "Zoë & co", "+33 6", "secret", "/srv/web", "de"};
    // The user's seven keys in sorted order, split where other keys fall between them.
    const std::string head = "context=from-internal&exten=201";
    const std::string middle = "language=de&mobile=%2B33+6&name=Zo%C3%AB+%26+co";
    const std::string tail = "terminal=SIP%2F201&user_id=201";
    const std::string identity = head + "&" + middle + "&" + tail;
    // Keys are sorted by their decoded bytes, so "Z" precedes "context" and "é" follows "user_id".
    // Values of a repeated key keep their order, k=2 before k=1, and a bare "j" becomes "j=". The
    // user's own keys replace whatever the query had, duplicates included. The pair with the
    // invalid escape "%zz" is dropped.
    const struct {
        std::string query;
        std::string want;
    } cases[] = {
        {"", identity},
        {"exten=999&zeta=1&a=b", "a=b&" + identity + "&zeta=1"},
        {"user_id=1&user_id=2&name=x", identity},
        {"k=2&k=1&j", head + "&j=&k=2&k=1&" + middle + "&" + tail},
        {"q=a+b%2fc~-._&bad=%zz&&", head + "&" + middle + "&q=a+b%2Fc~-._&" + tail},
        {"Z=1&%C3%A9=2", "Z=1&" + identity + "&%C3%A9=2"},
    };
    for (const auto& c : cases) {
        // AddtoURL rewrites its argument in place, so it gets a copy and c.query stays intact for
        // the failure message.
        std::string query = c.query;
        user.AddtoURL(query);
        EXPECT_EQ(query, c.want) << c.query;
    }
}

TEST(UserData, StringIsJsonWithoutThePassword) {
    UserData user{"201", "SIP/201", "ctx", "Alice \"A\" <x>", "06", "secret", "/srv/web", "de"};
    EXPECT_EQ(user.String(),
              R"({"Extension":"201","Terminal":"SIP/201","Context":"ctx","Name":"Alice \"A\" \u003cx\u003e",)"
              R"("Mobile":"06","BaseDir":"/srv/web","Language":"de"})");
    EXPECT_EQ(
        UserData{}.String(),
        R"({"Extension":"","Terminal":"","Context":"","Name":"","Mobile":"","BaseDir":"","Language":""})");
}

// Meant for a ThreadSanitizer build: lookups run while the file is replaced, and each lookup
// must see one version only.
TEST_F(UsersTest, LookupsSeeOneVersionWhileReReading) {
    log::SetSink([](std::string_view) {});
    // Name and Context end in the same version letter, so a lookup that mixed two files would show
    // up as name-a with ctx-b.
    auto version = [](char v) {
        std::string s;
        for (int ext = 300; ext < 340; ++ext) {
            s += "[" + std::to_string(ext) + "]\nExtension = " + std::to_string(ext) + "\nName = name-" + v +
                 "\nContext = ctx-" + v + "\n";
        }
        if (v == 'b') s += "[only-b]\nExtension = 1\n";
        return s;
    };
    const auto a = dir_.Write("a.cfg", version('a')).string();
    const auto b = dir_.Write("b.cfg", version('b')).string();
    UsersConfig users;
    ASSERT_FALSE(users.Read(a));

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) ASSERT_FALSE(users.Read(i % 2 ? a : b));
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> mixed{0};
    std::atomic<long> lookups{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            // Runs until the writer is done, but at least 100 times, so a reader that starts late
            // still does lookups.
            for (int i = 0; !done || i < 100; ++i) {
                auto ext = std::to_string(300 + (i + t) % 40);
                UserData u = users.FindUser(ext, "/srv/web");
                // Extension is compared first because an unfound user has an empty Name, and
                // back() on an empty string is undefined.
                if (u.Extension != ext || u.Name.back() != u.Context.back()) ++mixed;
                // The answer is ignored, since either one is right depending on the version in
                // force; the call only adds a second kind of concurrent read.
                users.IsExten("only-b");
                ++lookups;
            }
        });
    }
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(lookups, 0);
}

}  // namespace
}  // namespace quodex::configs
