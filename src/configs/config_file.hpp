#pragma once
// Reader of the sectioned configuration files (the main configuration and the users file share
// one syntax). A parsed file is immutable; values are unfolded and unquoted when read.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quodex::configs {

class ConfigFile {
  public:
    // Options written before the first section header live in this section.
    static constexpr std::string_view kDefaultSection = "DEFAULT";

    static Result<ConfigFile> Parse(std::string_view text);
    // An unreadable file gives an error holding the operating system's reason.
    static Result<ConfigFile> Load(const std::string& path);

    bool HasSection(std::string_view section) const;
    // The names of the sections, in ascending byte order; valid while the file lives.
    std::vector<std::string_view> SectionNames() const;

    // The value with %(name)s references unfolded and quote characters removed at both ends.
    Result<std::string> String(std::string_view section, std::string_view key) const;
    Result<bool> Bool(std::string_view section, std::string_view key) const;
    // On any error the value is 0.
    Result<long long> Int(std::string_view section, std::string_view key) const;

  private:
    using Options = std::map<std::string, std::string, std::less<>>;

    // The value exactly as written (after comment stripping), without unfolding.
    Result<std::string> Raw(std::string_view section, std::string_view key) const;
    Result<std::string> Unfold(std::string value, std::string_view section) const;

    std::map<std::string, Options, std::less<>> sections_;
};

// Loads a configuration file the process cannot run without; the error is the one start-up
// and reloads stop with.
Result<ConfigFile> ReadConfigurationFile(const std::string& path);

}  // namespace quodex::configs
