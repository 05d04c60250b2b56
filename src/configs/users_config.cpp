/*
 * Loads the users file and answers lookups by extension. Read parses the file, collects its
 * section names and publishes both as one value; FindUser and IsExten each load that value once
 * and so work on a single version during a re-read.
 */
#include "configs/users_config.hpp"

#include "util/log.hpp"

namespace quodex::configs {

Error UsersConfig::Read(const std::string& path) {
    log::Printf("{} {}", "users.cfg located @ ", path);
    auto parsed = ReadConfigurationFile(path);
    // The reader's text names only the path; say which file that is, or an administrator looks
    // for the mistake in the main file.
    if (!parsed.ok()) return Error::New(parsed.err.text() + " (the users file, UsersConfFile of [Quodex])");
    Users users{std::move(parsed.value), {}};
    // Built from users.file, because parsed.value has already been moved from.
    users.extensions = NameSet(users.file.SectionNames());
    users_.Store(std::move(users));
    return {};
}

UserData UsersConfig::FindUser(std::string_view extension, const std::string& main_base_dir) const {
    auto users = users_.Load();
    const ConfigFile& file = users->file;
    UserData user;
    if (!file.HasSection(extension)) {
        user.BaseDir = main_base_dir;
        return user;
    }
    // An absent key leaves the field untouched; that is how the main BaseDir, assigned before its
    // read below, survives as the default.
    auto read = [&](std::string_view key, std::string& field) {
        if (auto r = file.String(extension, key); r.ok()) field = std::move(r.value);
    };
    read("Extension", user.Extension);
    read("Terminal", user.Terminal);
    read("Context", user.Context);
    read("Name", user.Name);
    read("Mobile", user.Mobile);
    read("Password", user.password);
    user.BaseDir = main_base_dir;
    read("BaseDir", user.BaseDir);
    read("Language", user.Language);
    return user;
}

bool UsersConfig::IsExten(std::string_view extension) const {
    return users_.Load()->extensions.Contains(extension);
}

}  // namespace quodex::configs
