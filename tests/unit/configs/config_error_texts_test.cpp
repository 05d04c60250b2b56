// The start-up errors of the common mistakes say which file and why, beside the established text.
#include <unistd.h>

#include <gtest/gtest.h>

#include "configs/settings.hpp"
#include "configs/users_config.hpp"
#include "support/temp_dir.hpp"

namespace quodex::configs {
namespace {

using testing::TempDir;

TEST(ConfigErrorTexts, AFileThatIsThereButCannotBeOpenedIsNotCalledMissing) {
    TempDir dir;
    // A symbolic link to itself cannot be opened even by root, as a file without read permission
    // cannot by the service's user.
    auto loop = (dir.path() / "loop.cfg").string();
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    auto missing = (dir.path() / "missing.cfg").string();
    struct Case {
        std::vector<std::string> candidates;
        std::string text;
    } cases[] = {
        {{missing}, "Could not find a configuration file in any of the following paths: [" + missing + "]"},
        {{missing + "/below"},
         "Could not find a configuration file in any of the following paths: [" + missing + "/below]"},
        {{loop},
         "Could not find a configuration file in any of the following paths: [" + loop + "] (open " + loop +
             ": too many levels of symbolic links)"},
        {{missing, loop},
         "Could not find a configuration file in any of the following paths: [" + missing + " " + loop +
             "] (open " + loop + ": too many levels of symbolic links)"},
    };
    for (const auto& c : cases) EXPECT_EQ(Settings::CheckQuodexConfigFile(c.candidates).err.text(), c.text);
}

TEST(ConfigErrorTexts, TheUsersFileIsNamedAsSuch) {
    TempDir dir;
    auto missing = (dir.path() / "users.cfg").string();
    auto broken = dir.Write("broken.cfg", "??\n").string();
    UsersConfig users;
    EXPECT_EQ(users.Read(missing).text(),
              "Error in reading the configuration file: open " + missing +
                  ": no such file or directory (the users file, UsersConfFile of [Quodex])");
    EXPECT_EQ(users.Read(broken).text(),
              "Error in reading the configuration file: could not parse line: ?? (the "
              "users file, UsersConfFile of [Quodex])");
}

}  // namespace
}  // namespace quodex::configs
