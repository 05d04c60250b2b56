/*
 * Tests the main configuration file and the users file it names, and prints what an administrator
 * has to correct. RunCheckConfig calls CheckConfiguration, which loads the main file, runs one
 * check after another on it and on the users file, and returns the sorted problems. Each file is
 * looked at twice: parsed into a ConfigFile for the values, and walked by IndexKeys for the line
 * numbers. The checks write through Checker objects that share one output vector. When an account
 * is given, paths must be readable for it as well as for the running process.
 */
#include "main/check_config.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <ostream>
#include <set>
#include <utility>

#include "configs/config_file.hpp"
#include "configs/os_error.hpp"
#include "configs/settings.hpp"
#include "webserver/identity_digest.hpp"

namespace quodex::app {
namespace {

using Severity = ConfigProblem::Severity;

constexpr std::string_view kQuodex = "Quodex";
// Looked up in the system's user database when the check runs as root; file permissions are then
// judged for this user too.
constexpr const char* kServiceUser = "quodex";

// The keys each section may hold. Anything else is most likely a misspelt key, which the server
// would silently ignore (and use the default of the key meant).
const std::map<std::string, std::set<std::string>, std::less<>>& KnownKeys() {
    // A key the server learns to read must be added here as well, or the check reports it as
    // unknown. The std::less<> comparator lets the maps be searched with a string_view without
    // building a string.
    static const std::map<std::string, std::set<std::string>, std::less<>> known = {
        {"Quodex",
         {"BaseDir",
          "Language",
          "UsersConfFile",
          "ListenPort",
          "RedirectPath",
          "AdminPassword",
          "PhpCgiPath",
          "PhpTimeLimit",
          "PhpMd5Key",
          "PhpMd5KeyTimeAt",
          "PhpHashKey",
          "HttpMaxConnections",
          "HttpMaxConnectionsPerAddress",
          "HttpIdleTimeout",
          "HttpHeaderTimeout",
          "LoginFreeFailures",
          "LoginMaxWait",
          "MonitoringAddresses",
          "TlsCertificateFile",
          "TlsKeyFile",
          "TlsListenPort",
          "TlsRedirect",
          "TrustedProxies",
          "Yeastar",
          "NotFreePBX",
          "Asterisk6"}},
        {"AMI",
         {"ManagerHost", "ManagerPort", "ManagerUsername", "ManagerPassword", "Debug", "WatchdogInterval"}},
        {"MysqlCdr", {"Hostname", "Port", "Database", "Username", "Password", "Table"}},
        {"WebSocket",
         {"Debug", "EnableAmiUpdates", "EnableDetailedUpdates", "EnableSummaryUpdates", "EnableHangupUpdates",
          "EnableFeedbackUpdates", "EnableErrorUpdates", "EnableClientActionUpdates", "MobileNonce",
          "MobileNonceSalt", "AllowedOrigins", "DebugConsoleAddresses"}},
        {"Push",
         {"ApnsHost", "ApnsPort", "ApnsCertFile", "ApnsKeyFile", "GcmUrl", "GcmApiKey", "PushCAFile"}},
        {"WebServer", {"Debug"}},
    };
    return known;
}

// The result is a view into `s`, so it lives no longer than the text behind it. For " a b " first
// is 1 and the last non-space is 3, which gives substr(1, 3), "a b"; a blank line gives an empty
// view.
std::string_view Trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Where each section and key of a file was written. The reader keeps no positions, so the file
// is walked once more with the reader's own line rules (comments, headers, "Key = value").
struct KeyIndex {
    struct Place {
        std::string section;
        std::string key;
        int line = 0;
    };
    std::map<std::string, int, std::less<>> sections;  // first header line
    std::vector<Place> keys;                           // in file order, repeats included
    // The first line that is neither header, key, remark nor continuation; 0 when the walk found
    // none.
    int unparsable_line = 0;

    // Gives 0 when the key was not written in that section. Names are compared exactly, letter
    // case included.
    int LineOf(std::string_view section, std::string_view key) const {
        int line = 0;
        for (const auto& p : keys)
            if (p.section == section && p.key == key) line = p.line;  // the later one counts
        return line;
    }
    int SectionLine(std::string_view section) const {
        auto it = sections.find(section);
        return it == sections.end() ? 0 : it->second;
    }
};

// The word may be in any letter case: REM, Rem and rem all start a remark.
bool IsRemark(std::string_view line) {
    if (line.size() < 3) return false;
    std::string head(line.substr(0, 3));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head == "rem";
}

KeyIndex IndexKeys(std::string_view text) {
    KeyIndex index;
    std::string section(configs::ConfigFile::kDefaultSection);
    // Keys before the first header are filed under the default section, and a value there cannot
    // be continued on the next line.
    bool in_section = false;
    bool continuable = false;
    // The number goes up for skipped lines too, since `continue` still runs the increment; that
    // keeps it equal to the line an editor shows.
    for (int number = 1; !text.empty(); ++number) {
        auto eol = text.find('\n');
        std::string_view line = Trim(text.substr(0, eol));
        // Without a newline the rest of the text was the last line, so it becomes empty and ends
        // the loop. The test is needed because eol + 1 would wrap to 0 for npos and start over.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        // Blank lines and remarks leave `continuable` as it was, so a value may go on after them.
        if (line.empty() || line[0] == '#' || line[0] == ';' || IsRemark(line)) continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = std::string(Trim(line.substr(1, line.size() - 2)));
            // emplace keeps the line of the first header when a section is opened again further
            // down.
            index.sections.emplace(section, number);
            in_section = true;
            continuable = false;
            continue;
        }
        // The first of the two signs separates, so "Url: a=b" has the key "Url". A line that
        // starts with a sign has no key and falls through to the continuation test.
        auto sep = line.find_first_of("=:");
        if (sep != std::string_view::npos && sep > 0) {
            index.keys.push_back({section, std::string(Trim(line.substr(0, sep))), number});
            continuable = in_section;
            continue;
        }
        if (continuable) continue;
        if (index.unparsable_line == 0) index.unparsable_line = number;
    }
    return index;
}

// The values and the positions of one file, both taken from the same text.
struct LoadedFile {
    configs::ConfigFile file;
    KeyIndex index;
};

// One file under check: the problems found in it carry its name and the line of the key.
class Checker {
  public:
    Checker(std::string path, const KeyIndex* index, std::vector<ConfigProblem>& out)
        : path_(std::move(path)), index_(index), out_(out) {}

    void Report(Severity severity, std::string_view section, std::string_view key, std::string text) {
        int line = 0;
        // A key that is not there is told at its section's header, when there is one.
        if (index_ != nullptr) line = key.empty() ? 0 : index_->LineOf(section, key);
        if (index_ != nullptr && line == 0) line = index_->SectionLine(section);
        ReportAt(severity, line, section, key, std::move(text));
    }
    // For callers that know the line better than the index does, such as the one of a repeated
    // key; 0 stands for the file as a whole.
    void ReportAt(Severity severity, int line, std::string_view section, std::string_view key,
                  std::string text) {
        out_.push_back({severity, path_, line, std::string(section), std::string(key), std::move(text)});
    }
    void Error(std::string_view section, std::string_view key, std::string text) {
        Report(Severity::kError, section, key, std::move(text));
    }
    void Warning(std::string_view section, std::string_view key, std::string text) {
        Report(Severity::kWarning, section, key, std::move(text));
    }

  private:
    std::string path_;
    const KeyIndex* index_;
    std::vector<ConfigProblem>& out_;
};

// Why a path cannot be used, in the words an administrator acts on; "" when it can.
// `what` names the thing the key points at ("the users file", "the portal folder").
std::string PathProblem(const std::string& path, std::string_view what, bool want_folder,
                        const std::optional<Account>& account) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // errno is copied at once, because the formatting that follows may make calls that change
        // it.
        int err = errno;
        // ENOTDIR means that something above the path is a plain file, so the path cannot exist
        // either.
        if (err == ENOENT || err == ENOTDIR) return fmt::format("{} {} does not exist", what, path);
        if (err == EACCES)
            return fmt::format("{} {} cannot be reached: permission denied on a folder above it", what, path);
        return fmt::format("{}: {}", what, configs::OsErrorText("stat", path, err));
    }
    bool is_folder = S_ISDIR(st.st_mode);
    if (want_folder && !is_folder) return fmt::format("{} {} is not a folder", what, path);
    if (!want_folder && is_folder) return fmt::format("{} {} is a folder, not a file", what, path);
    // Opening is the test for the running process: it asks the kernel instead of working the
    // rights out from the mode. Folders can be opened read-only too.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EACCES)
            return fmt::format("{} {} exists but cannot be read by this user: permission denied", what, path);
        return fmt::format("{}: {}", what, configs::OsErrorText("open", path, err));
    }
    ::close(fd);
    // Root can open files that the service's user cannot, so a successful open says little in that
    // case and the account's rights are computed from the mode.
    if (account && !ModeAllowsRead(st, *account)) {
        return fmt::format(
            "{} {} exists but the service's user {} cannot read it: permission denied "
            "(owner {}:{}, mode {:04o})",
            what, path, account->name, st.st_uid, st.st_gid, st.st_mode & 07777);
    }
    return {};
}

// Opens and parses one configuration file; problems go to `checker`. Nothing when it fails.
std::optional<LoadedFile> LoadFile(const std::string& path, std::string_view what, Checker& checker,
                                   const std::optional<Account>& account) {
    if (auto problem = PathProblem(path, what, false, account); !problem.empty()) {
        checker.ReportAt(Severity::kError, 0, "", "", std::move(problem));
        return std::nullopt;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    char buf[8192];
    // A read may return fewer bytes than asked for, so the loop goes on until 0 marks the end of
    // the file; a read interrupted by a signal is repeated.
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            checker.ReportAt(Severity::kError, 0, "", "", configs::OsErrorText("read", path, errno));
            ::close(fd);
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    // Walked before parsing, because a failed parse leaves no ConfigFile and the line to report
    // then comes from the index.
    KeyIndex index = IndexKeys(text);
    auto parsed = configs::ConfigFile::Parse(text);
    if (!parsed.ok()) {
        checker.ReportAt(Severity::kError, index.unparsable_line, "", "",
                         parsed.err.text() +
                             " (a line is a [Section] header, \"Key = value\", \"Key: value\", a comment, or "
                             "the continuation of a value inside a section)");
        return std::nullopt;
    }
    return LoadedFile{std::move(parsed.value), std::move(index)};
}

void CheckRepeatsAndUnknownKeys(const KeyIndex& index, Checker& checker, bool main_file) {
    std::map<std::pair<std::string, std::string>, int> first;
    for (const auto& place : index.keys) {
        auto [it, inserted] = first.emplace(std::pair{place.section, place.key}, place.line);
        if (!inserted) {
            checker.ReportAt(
                Severity::kWarning, place.line, place.section, place.key,
                fmt::format("given again (first on line {}); this later value counts", it->second));
        }
    }
    // The users file has one section per extension, so its section names cannot be held against a
    // fixed list.
    if (!main_file) return;
    const auto& known = KnownKeys();
    for (const auto& [section, line] : index.sections) {
        if (known.find(section) == known.end())
            checker.ReportAt(Severity::kWarning, line, section, "",
                             "unknown section; the server reads nothing from it");
    }
    std::set<std::pair<std::string, std::string>> told;
    for (const auto& place : index.keys) {
        auto keys = known.find(place.section);
        // Keys of an unknown section are passed over; the warning about the section already covers
        // them.
        if (keys == known.end() || keys->second.count(place.key) != 0) continue;
        // A misspelt key that is repeated is called unknown once, at its first line.
        if (!told.emplace(place.section, place.key).second) continue;
        checker.ReportAt(Severity::kWarning, place.line, place.section, place.key,
                         "unknown key; the server ignores it (misspelt?)");
    }
}

// Values the reader would turn into something else than what was written.
void CheckValues(const configs::ConfigFile& file, Checker& checker) {
    for (auto [section, key] : {std::pair{"Quodex", "Yeastar"},
                                {"Quodex", "NotFreePBX"},
                                {"Quodex", "Asterisk6"},
                                {"WebSocket", "EnableAmiUpdates"},
                                {"WebSocket", "EnableDetailedUpdates"},
                                {"WebSocket", "EnableSummaryUpdates"},
                                {"WebSocket", "EnableHangupUpdates"},
                                {"WebSocket", "EnableFeedbackUpdates"},
                                {"WebSocket", "EnableErrorUpdates"},
                                {"WebSocket", "EnableClientActionUpdates"}}) {
        // An absent key is no problem, its default applies; only a value that was written is
        // judged.
        if (!file.String(section, key).ok()) continue;
        if (auto b = file.Bool(section, key); !b.ok())
            checker.Error(section, key, b.err.text() + "; use true or false (the default is used instead)");
    }
    // Both bounds are allowed values.
    struct Range {
        const char* section;
        const char* key;
        long long least, most;
    };
    // ListenPort = 70000 parses as a number but exceeds 65535 and is an error; HttpMaxConnections
    // = 0 passes, as 0 there means no cap. "12a" would fail earlier, at the conversion.
    for (const Range& r :
         {Range{"Quodex", "ListenPort", 1, 65535}, Range{"Quodex", "PhpTimeLimit", 1, 1LL << 40},
          Range{"Quodex", "HttpMaxConnections", 0, 1000000},
          Range{"Quodex", "HttpMaxConnectionsPerAddress", 0, 1000000},
          Range{"Quodex", "HttpIdleTimeout", 1, 1000000}, Range{"Quodex", "HttpHeaderTimeout", 1, 1000000},
          Range{"Quodex", "LoginFreeFailures", 0, 1000000}, Range{"Quodex", "LoginMaxWait", 1, 1000000},
          Range{"AMI", "ManagerPort", 1, 65535}, Range{"AMI", "WatchdogInterval", 50, 3600000},
          Range{"MysqlCdr", "Port", 1, 65535}, Range{"WebSocket", "Debug", 0, 1LL << 40}}) {
        if (!file.String(r.section, r.key).ok()) continue;
        auto v = file.Int(r.section, r.key);
        if (!v.ok()) {
            checker.Error(r.section, r.key, v.err.text() + "; a whole number is needed");
        } else if (v.value < r.least || v.value > r.most) {
            checker.Error(r.section, r.key,
                          fmt::format("{} is out of range ({} to {}); the default is used instead", v.value,
                                      r.least, r.most));
        }
    }
    // Debug of [AMI] is a switch and a level at once: either form is fine, anything else is neither.
    if (file.String("AMI", "Debug").ok() && !file.Bool("AMI", "Debug").ok() && !file.Int("AMI", "Debug").ok())
        checker.Error("AMI", "Debug", "neither a switch (true/false) nor a debug level (a number)");
    // An empty value counts as unset and passes. The length is taken with size(), in bytes, so a
    // letter outside ASCII counts more than once in UTF-8.
    for (auto [section, key, length] : {std::tuple{"WebSocket", "MobileNonce", std::size_t{32}},
                                        std::tuple{"WebSocket", "MobileNonceSalt", std::size_t{20}}}) {
        auto v = file.String(section, key);
        if (v.ok() && !v.value.empty() && v.value.size() != length)
            checker.Error(
                section, key,
                fmt::format("has {} characters, needs exactly {}; it is not used", v.value.size(), length));
    }
}

void CheckDigestKeys(const configs::ConfigFile& file, Checker& checker) {
    auto keys = web::ReadDigestKeys(file);
    if (keys.ok()) return;
    const char* named = "PhpMd5Key";
    // The error is placed by searching its text for a key's name. The longer PhpMd5KeyTimeAt must
    // come before PhpMd5Key, which is its beginning and would match a message about either one.
    // With no name found, PhpMd5Key stands in.
    for (const char* key : {"PhpMd5KeyTimeAt", "PhpHashKey", "PhpMd5Key"}) {
        if (keys.err.text().find(key) != std::string::npos) {
            named = key;
            break;
        }
    }
    // Tells a half-done setup from one that leaves the PHP pages out: with at least one key
    // present the failure is an error, with none it is only a warning.
    bool any_set = false;
    for (const char* key : {"PhpMd5Key", "PhpMd5KeyTimeAt", "PhpHashKey"})
        any_set |= file.String(kQuodex, key).ok();
    if (any_set) {
        checker.Error(kQuodex, named, keys.err.text() + "; no PHP user page runs until it is fixed");
    } else {
        checker.Warning(kQuodex, named,
                        "PhpMd5Key, PhpMd5KeyTimeAt and PhpHashKey are not set: no PHP user page runs");
    }
}

void CheckPortal(const std::string& base_dir, std::string_view section, std::string_view key,
                 Checker& checker, const std::optional<Account>& account) {
    // If the folder itself fails, the check ends here; otherwise every subfolder and template
    // below it would be reported for the same cause.
    if (auto problem = PathProblem(base_dir, "the portal folder", true, account); !problem.empty()) {
        checker.Error(section, key, std::move(problem));
        return;
    }
    std::string folder = base_dir;
    // Makes "/srv/portal" and "/srv/portal/" both lead to "/srv/portal/css". back() needs a
    // non-empty path, which the callers check before they call.
    if (folder.back() != '/') folder.push_back('/');
    for (const char* sub : {"images", "css", "js", "php", "templates"}) {
        if (auto problem =
                PathProblem(folder + sub, fmt::format("the portal's {}/ folder", sub), true, account);
            !problem.empty()) {
            checker.Error(section, key,
                          problem + " (the portal folder must hold images/, css/, js/, php/ and templates/)");
        }
    }
    // A missing template is only a warning, as it affects that one page, whereas a missing
    // subfolder above is an error.
    for (const char* page : {"templates/index.html", "templates/login.html", "templates/admin/login.html"}) {
        if (auto problem = PathProblem(folder + page, "the page template", false, account); !problem.empty())
            checker.Warning(section, key, problem + "; that page would show the error instead");
    }
}

void CheckPathKeys(const configs::ConfigFile& file, const KeyIndex& index, Checker& checker,
                   const std::optional<Account>& account) {
    // Certificates, keys and CA files of any section: a key named ...File holds a file, ...Dir a folder.
    std::set<std::pair<std::string, std::string>> seen;
    // Goes over the keys actually written, so a path key is found in whatever section it stands. A
    // repeated key is checked once, with the value the parsed file gives for it.
    for (const auto& place : index.keys) {
        if (!seen.emplace(place.section, place.key).second) continue;
        // These two have checks of their own, CheckUsers and CheckPortal, and would be reported
        // twice.
        if (place.section == kQuodex && (place.key == "UsersConfFile" || place.key == "BaseDir")) continue;
        // The length test asks for something in front of the suffix: "TlsKeyFile" counts, a key
        // named just "File" does not.
        bool is_file = place.key.size() > 4 && place.key.ends_with("File");
        bool is_dir = place.key.size() > 3 && place.key.ends_with("Dir");
        if (!is_file && !is_dir) continue;
        auto value = file.String(place.section, place.key);
        if (!value.ok() || value.value.empty()) continue;
        if (auto problem = PathProblem(value.value, is_file ? "the file" : "the folder", is_dir, account);
            !problem.empty())
            checker.Error(place.section, place.key, std::move(problem));
    }
}

void CheckPhpCgi(const configs::ConfigFile& file, const CheckEnvironment& env, Checker& checker) {
    auto configured = file.String(kQuodex, "PhpCgiPath");
    if (configured.ok() && !configured.value.empty()) {
        if (::access(configured.value.c_str(), X_OK) != 0) {
            checker.Error(kQuodex, "PhpCgiPath",
                          fmt::format("{}; install php-cgi or name the interpreter",
                                      configs::OsErrorText("cannot run", configured.value, errno)));
        }
        // A configured interpreter that cannot be run is not made up for by one found on the
        // system, so the search result is not consulted.
        return;
    }
    if (env.php_cgi_found.empty()) {
        checker.Error(
            kQuodex, "PhpCgiPath",
            "no php-cgi found (/*/bin/php*-cgi) and none configured; the server would stop with \"No "
            "php-cgi is not install\": install php-cgi or set PhpCgiPath");
    }
}

void CheckUsers(const std::string& users_path, const CheckEnvironment& env, std::vector<ConfigProblem>& out) {
    // Loading has its own checker without an index, because the index exists only once LoadFile
    // has succeeded; the second checker below can give lines.
    Checker checker(users_path, nullptr, out);
    auto loaded =
        LoadFile(users_path, "the users file (UsersConfFile of [Quodex])", checker, env.service_account);
    if (!loaded) return;
    Checker users(users_path, &loaded->index, out);
    CheckRepeatsAndUnknownKeys(loaded->index, users, false);
    int count = 0;
    for (const auto& [section, line] : loaded->index.sections) {
        // A header with the default section's name describes no user and must not count as one.
        if (section == configs::ConfigFile::kDefaultSection) continue;
        ++count;
        auto extension = loaded->file.String(section, "Extension");
        if (!extension.ok()) {
            // The report finds no line for the missing key and so points at the user's section
            // header.
            users.Error(section, "Extension",
                        "missing: this user cannot log in and is not recognised on calls");
        } else if (extension.value != section) {
            users.Warning(section, "Extension",
                          fmt::format("is {} under the section [{}]; logins look the section up, calls the "
                                      "Extension",
                                      extension.value, section));
        }
        // A user's own portal folder has to meet the same demands as the main one; its problems
        // are told at this user's BaseDir line in the users file.
        if (auto base = loaded->file.String(section, "BaseDir"); base.ok() && !base.value.empty())
            CheckPortal(base.value, section, "BaseDir", users, env.service_account);
    }
    if (count == 0)
        users.ReportAt(Severity::kWarning, 0, "", "", "the users file names no user: nobody can log in");
}

}  // namespace

// Applies the usual Unix rule that one class of bits decides: the owner's if the uid matches, else
// the group's, else the others'. An owner without the read bit is refused even if the group has
// it.
bool ModeAllowsRead(const struct stat& st, const Account& account) {
    if (account.uid == 0) return true;
    // A folder needs the search bit besides the read bit, or the files in it could not be opened.
    mode_t need = S_ISDIR(st.st_mode) ? (S_IRUSR | S_IXUSR) : S_IRUSR;
    mode_t shift = 0;  // owner bits
    if (st.st_uid != account.uid) {
        bool member = st.st_gid == account.gid || std::find(account.groups.begin(), account.groups.end(),
                                                            st.st_gid) != account.groups.end();
        shift = member ? 3 : 6;
    }
    // The shift moves the chosen class to the owner's place, where `need` is. For a file of mode
    // 0640, a group member gets 0640 << 3 = 06400, which contains 0400: readable. For others, 0640
    // << 6 = 064000 does not contain it: refused.
    return ((st.st_mode << shift) & need) == need;
}

CheckEnvironment LocalCheckEnvironment() {
    CheckEnvironment env;
    env.php_cgi_found = configs::Settings::FindPhpCgi();
    // Without root the check can only speak for the user who runs it, and opening the files
    // already does that; service_account stays empty.
    if (::geteuid() != 0) return env;
    passwd* pw = ::getpwnam(kServiceUser);
    // No such user on this machine: the files are then judged for root alone.
    if (pw == nullptr) return env;
    Account account{kServiceUser, pw->pw_uid, pw->pw_gid, {}};
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // A negative result means the array was too small; n then holds the number needed, so the
    // second call has enough room.
    if (::getgrouplist(kServiceUser, pw->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        ::getgrouplist(kServiceUser, pw->pw_gid, groups.data(), &n);
    }
    // Cuts the unused entries off. They are zero, and would otherwise make the account look like a
    // member of group 0.
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    account.groups = std::move(groups);
    env.service_account = std::move(account);
    return env;
}

std::vector<ConfigProblem> CheckConfiguration(const std::string& config_path, const CheckEnvironment& env) {
    std::vector<ConfigProblem> out;
    Checker whole(config_path, nullptr, out);
    auto loaded = LoadFile(config_path, "the main configuration file", whole, env.service_account);
    if (!loaded) return out;
    const configs::ConfigFile& file = loaded->file;
    // Points into `loaded` and `out`, which both live until the function returns.
    Checker checker(config_path, &loaded->index, out);

    CheckRepeatsAndUnknownKeys(loaded->index, checker, true);
    if (!file.HasSection(kQuodex)) checker.Error(kQuodex, "", "the section [Quodex] is missing");

    if (auto base = file.String(kQuodex, "BaseDir"); !base.ok() || base.value.empty()) {
        checker.Error(kQuodex, "BaseDir", "missing; the server does not start without its portal folder");
    } else {
        CheckPortal(base.value, kQuodex, "BaseDir", checker, env.service_account);
    }
    if (auto users = file.String(kQuodex, "UsersConfFile"); !users.ok() || users.value.empty()) {
        checker.Error(kQuodex, "UsersConfFile", "missing; the server does not start without a users file");
    } else {
        // Adds to `out` directly under the users file's name, between problems of the main file;
        // the sort at the end separates them again.
        CheckUsers(users.value, env, out);
    }

    CheckValues(file, checker);
    CheckDigestKeys(file, checker);
    CheckPhpCgi(file, env, checker);
    CheckPathKeys(file, loaded->index, checker, env.service_account);

    auto user = file.String("AMI", "ManagerUsername");
    auto password = file.String("AMI", "ManagerPassword");
    // Only a warning, since the server runs without AMI. When both values are missing the username
    // is the one named.
    if (!user.ok() || user.value.empty() || !password.ok() || password.value.empty()) {
        checker.Warning(
            "AMI", !user.ok() || user.value.empty() ? "ManagerUsername" : "ManagerPassword",
            "AMI Configuration Not Complete: without ManagerUsername and ManagerPassword the call "
            "tracking and the WebSocket endpoint stay off");
    }
    // Leaving the whole section out is a valid choice, so Table is demanded only where the section
    // exists.
    if (file.HasSection("MysqlCdr")) {
        if (auto table = file.String("MysqlCdr", "Table"); !table.ok() || table.value.empty())
            checker.Error("MysqlCdr", "Table",
                          "missing; every CDR statement would fail (comment the whole section "
                          "out to run without CDR corrections)");
    }
    // The main file's problems first, then the users file's, each in line order.
    std::stable_sort(out.begin(), out.end(), [&](const ConfigProblem& a, const ConfigProblem& b) {
        bool a_main = a.file == config_path, b_main = b.file == config_path;
        if (a_main != b_main) return a_main;
        return a.line < b.line;
    });
    return out;
}

std::string FormatProblem(const ConfigProblem& p) {
    std::string out = p.severity == Severity::kError ? "error: " : "warning: ";
    out.append(p.file);
    if (p.line > 0) out.append(":").append(std::to_string(p.line));
    out.append(": ");
    if (!p.section.empty()) {
        out.append("[").append(p.section).append("] ");
        if (!p.key.empty()) out.append(p.key).append(": ");
    }
    out.append(p.text);
    return out;
}

// Returns 1 if there is at least one error and 0 otherwise; warnings are printed and counted but
// do not make the test fail.
int RunCheckConfig(const std::string& config_path, const CheckEnvironment& env, std::ostream& out) {
    auto problems = CheckConfiguration(config_path, env);
    std::size_t errors = 0;
    for (const auto& p : problems) {
        out << FormatProblem(p) << '\n';
        if (p.severity == Severity::kError) ++errors;
    }
    // Tells the reader whose rights were tested, because the result for root alone would mean
    // something different.
    if (env.service_account)
        out << "(files checked as readable by the service's user " << env.service_account->name << ")\n";
    if (errors > 0) {
        out << "configuration " << config_path << " test failed: " << errors
            << (errors == 1 ? " error" : " errors") << '\n';
        return 1;
    }
    out << "configuration " << config_path << " test is successful";
    if (!problems.empty())
        out << " (" << problems.size() << (problems.size() == 1 ? " warning)" : " warnings)");
    out << '\n';
    return 0;
}

}  // namespace quodex::app
