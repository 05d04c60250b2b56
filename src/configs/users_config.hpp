#pragma once
// The users file: one section per extension. A re-read parses the whole new file before it
// replaces the old one, so every lookup sees one complete version.
#include <memory>
#include <string>
#include <string_view>

#include "configs/config_file.hpp"
#include "configs/name_set.hpp"
#include "configs/published.hpp"
#include "configs/user_data.hpp"
#include "util/error.hpp"

namespace quodex::configs {

class UsersConfig {
  public:
    // Reads (or re-reads) the users file. An error is fatal for the caller; the previous
    // version then stays in place.
    Error Read(const std::string& path);

    // The record of the section named `extension`. Without such a section: the empty record
    // with only BaseDir set. `main_base_dir` stands in for a user without a BaseDir of their own.
    UserData FindUser(std::string_view extension, const std::string& main_base_dir) const;

    // Whether the users file has a section for `extension`.
    bool IsExten(std::string_view extension) const;

  private:
    struct Users {
        ConfigFile file;
        NameSet extensions;  // the file's section names, for IsExten
    };
    Published<Users> users_;
};

}  // namespace quodex::configs
