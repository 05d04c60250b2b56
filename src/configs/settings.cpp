/*
 * Reads the main configuration and publishes it as separate snapshots, one for each area of the
 * program. ReadQuodexConfig has to come first: it parses the file and stores it in file_, and the
 * other readers take their values from that stored copy without going back to the disk. Each
 * reader fills a fresh local struct and stores it whole, so a snapshot is never seen half filled.
 * read_mu_ is held through each read, which keeps two reads, or a read and a change of the CDR
 * factory, from interleaving.
 */
#include "configs/settings.hpp"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <tuple>

#include "configs/os_error.hpp"
#include "util/address_list.hpp"
#include "util/log.hpp"

namespace quodex::configs {
namespace {

constexpr std::string_view kQuodex = "Quodex";
constexpr std::string_view kAmi = "AMI";
constexpr std::string_view kMysqlCdr = "MysqlCdr";
constexpr std::string_view kWebSocket = "WebSocket";

// The fallback covers every error, including a reference that cannot be unfolded, and nothing is
// logged. A key that is present but empty is not an error: it gives the empty string, not the
// fallback.
std::string StringOr(const ConfigFile& file, std::string_view section, std::string_view key,
                     std::string fallback) {
    auto r = file.String(section, key);
    return r.ok() ? std::move(r.value) : std::move(fallback);
}

// A word that Bool does not know, such as "maybe", gives the fallback just as an absent key does.
bool BoolOr(const ConfigFile& file, std::string_view section, std::string_view key, bool fallback) {
    auto r = file.Bool(section, key);
    return r.ok() ? r.value : fallback;
}

// A shared secret of fixed length. Absent or empty: unset. Any other length cannot be what the
// mobile app holds, so it is not used either, but said once.
// A list of words separated by blanks or commas; empty when the key is absent.
std::vector<std::string> WordList(const ConfigFile& file, std::string_view section, std::string_view key) {
    std::vector<std::string> words;
    auto value = file.String(section, key);
    if (!value.ok()) return words;
    std::string word;
    // The added blank ends the last word, which would otherwise never be pushed. In "a, b" the
    // comma pushes "a", the blank after it finds an empty word and is skipped, and the added one
    // pushes "b".
    for (char c : value.value + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has no specified content, so it is emptied before the next word
            // is collected.
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return words;
}

std::string FixedLengthKey(const ConfigFile& file, std::string_view section, std::string_view key,
                           std::size_t length) {
    auto r = file.String(section, key);
    if (!r.ok() || r.value.empty()) return {};
    // The length is counted in bytes after unfolding and quote removal, so quotes around the key
    // do not count. The log line names the key and the expected length but leaves the value out.
    if (r.value.size() != length) {
        log::Printf("{}: {} must have {} characters; not used", section, key, length);
        return {};
    }
    // A member of a local is not moved implicitly on return, hence the explicit move.
    return std::move(r.value);
}

// A key start-up cannot do without.
Error RequiredKeyMissing(const Error& err) {
    // For an absent BaseDir the text becomes "quodex.cfg: option not found: BaseDir".
    return Error::New("quodex.cfg: " + err.text());
}

// Missing AMI keys are reported with the reader's error; the log lines keep their old shape,
// a blank after each text.
void LogMissing(const Error& err) {
    log::Printf("{} {}", "quodex.cfg: ", err.text());
}

}  // namespace

Settings::Settings(std::string config_path) : config_path_(std::move(config_path)) {}

Result<std::string> Settings::CheckQuodexConfigFile(const std::vector<std::string>& candidates) {
    // A file that is there but cannot be opened (permission denied, above all: the service's user
    // not in the file's group) is not "not found"; its reason goes after the list.
    std::string reasons;
    for (const auto& path : candidates) {
        // Opening the file, not merely looking for its name, also proves that this process may
        // read it. The first path that opens wins, and its content is not looked at here.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // These two codes mean that the path does not exist. Other reasons are collected but do
        // not end the search, since a later candidate may still open.
        if (errno != ENOENT && errno != ENOTDIR)
            reasons.append(" (").append(OsErrorText("open", path, errno)).append(")");
    }
    std::string list;
    for (const auto& path : candidates) {
        if (!list.empty()) list.push_back(' ');
        list.append(path);
    }
    return Error::New("Could not find a configuration file in any of the following paths: [" + list + "]" +
                      reasons);
}

Error Settings::ReadQuodexConfig() {
    std::lock_guard lock(read_mu_);
    log::Printf("{} {}", "quodex.cfg located @ ", config_path_);

    auto parsed = ReadConfigurationFile(config_path_);
    if (!parsed.ok()) return parsed.err;
    auto file = std::make_shared<const ConfigFile>(std::move(parsed.value));

    // Optional keys pass the struct's own initial value as their fallback, so the defaults are
    // kept in one place, the type itself.
    QuodexSettings s;
    auto base_dir = file->String(kQuodex, "BaseDir");
    if (!base_dir.ok()) return RequiredKeyMissing(base_dir.err);
    s.BaseDir = std::move(base_dir.value);
    s.Language = StringOr(*file, kQuodex, "Language", s.Language);
    auto users = file->String(kQuodex, "UsersConfFile");
    if (!users.ok()) return RequiredKeyMissing(users.err);
    s.UsersConfFile = std::move(users.value);

    // Checked before anything is stored: on this or any earlier return, file_ and quodex_ keep
    // what the last successful read put there, so a failed reload leaves the running values alone.
    if (auto err = CheckBaseDir(s.BaseDir)) {
        return Error::New("Error, Please check the BaseDir is correct. " + err.text());
    }
    log::Printf("{} {}", "Quodex BaseDir:", s.BaseDir);

    s.ListenPort = StringOr(*file, kQuodex, "ListenPort", s.ListenPort);
    s.RedirectPath = StringOr(*file, kQuodex, "RedirectPath", s.RedirectPath);

    // From here on the other readers see the new file, but their own snapshots stay as they were
    // until each of them is called again.
    file_.Store(std::move(file));
    quodex_.Store(std::move(s));
    return {};
}

// Tries to open each expected folder and stops at the first failure, so the error names one path.
// "/srv/web" and "/srv/web/" both lead to "/srv/web/images"; an empty base gives "images",
// relative to the working directory.
Error Settings::CheckBaseDir(const std::string& base_dir) {
    for (const char* folder : {"images", "css", "js", "php", "templates"}) {
        std::string path = base_dir;
        if (!path.empty() && path.back() != '/') path.push_back('/');
        path.append(folder);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Error::New(OsErrorText("open", path, errno));
        ::close(fd);
    }
    return {};
}

Error Settings::ReadWebserverConfig(const std::string& php_cgi_found) {
    std::lock_guard lock(read_mu_);
    auto file = file_.Load();
    WebserverSettings s;
    s.AdminPassword = StringOr(*file, kQuodex, "AdminPassword", "");
    // A configured path wins over the one found by the caller. "PhpCgiPath=" with nothing after it
    // counts as configured, so it gives an empty path and the error at the end.
    s.PhpCgiPath = StringOr(*file, kQuodex, "PhpCgiPath", php_cgi_found);
    // The HTTP server's and the logins' limits: a value that is absent, not a number or out of
    // range (up to 1,000,000) keeps its default; a cap of 0 means none, a time is at least 1s.
    for (auto [key, value, least] :
         {std::tuple{"HttpMaxConnections", &s.HttpMaxConnections, 0LL},
          std::tuple{"HttpMaxConnectionsPerAddress", &s.HttpMaxConnectionsPerAddress, 0LL},
          std::tuple{"HttpIdleTimeout", &s.HttpIdleTimeout, 1LL},
          std::tuple{"HttpHeaderTimeout", &s.HttpHeaderTimeout, 1LL},
          std::tuple{"LoginFreeFailures", &s.LoginFreeFailures, 0LL},
          std::tuple{"LoginMaxWait", &s.LoginMaxWait, 1LL}}) {
        // The pointer in each row leads into `s`, so a value that passes is written straight to
        // its field and one that fails leaves the field's default. HttpIdleTimeout=0 is below its
        // minimum of 1 and is ignored, whereas HttpMaxConnections=0 is taken.
        if (auto v = file->Int(kQuodex, key); v.ok() && v.value >= least && v.value <= 1000000)
            *value = v.value;
    }
    s.MonitoringAddresses = WordList(*file, kQuodex, "MonitoringAddresses");
    std::vector<std::string> rejected;
    // The parsed list is dropped; the call serves to collect the rejected entries for the warnings
    // below.
    util::AddressList::Parse(s.MonitoringAddresses, &rejected);
    for (const auto& entry : rejected)
        log::Warn(fmt::format("quodex.cfg: MonitoringAddresses: \"{}\" is not an address or network; left out", entry));
    s.TlsCertificateFile = StringOr(*file, kQuodex, "TlsCertificateFile", "");
    s.TlsKeyFile = StringOr(*file, kQuodex, "TlsKeyFile", "");
    s.TlsListenPort = StringOr(*file, kQuodex, "TlsListenPort", s.TlsListenPort);
    s.TlsRedirect = BoolOr(*file, kQuodex, "TlsRedirect", false);
    s.TrustedProxies = WordList(*file, kQuodex, "TrustedProxies");
    // Taken before the move, which may empty the path. The settings are published even without
    // php-cgi, so the other values take effect although the caller gets an error.
    bool missing = s.PhpCgiPath.empty();
    webserver_.Store(std::move(s));
    if (missing) return Error::New("No php-cgi is not install");
    return {};
}

ActiveCallsReadResult Settings::ReadActiveCallsConfig() {
    std::lock_guard lock(read_mu_);
    auto file = file_.Load();
    // The snapshot of the previous read, needed further down for a missing host or port.
    const auto current = ami_.Load();
    AmiSettings ami;
    // "Debug" is read twice, here as a switch and below as a number. "1" turns forwarding on at
    // level 1, "true" turns it on at level 0, and "2" gives level 2 without forwarding, because 2
    // is not a word Bool accepts.
    ami.ForwardAmi = BoolOr(*file, kAmi, "Debug", false);
    // A value outside 50 to 3600000 is passed over without a message: 20 leaves the default in
    // place.
    if (auto ms = file->Int(kAmi, "WatchdogInterval"); ms.ok() && ms.value >= 50 && ms.value <= 3600000)
        ami.WatchdogInterval = ms.value;

    FlavourSettings flavour;
    flavour.Yeastar = BoolOr(*file, kQuodex, "Yeastar", false);
    flavour.NotFreePBX = BoolOr(*file, kQuodex, "NotFreePBX", false);
    flavour.Asterisk6 = BoolOr(*file, kQuodex, "Asterisk6", false);
    flavour_.Store(flavour);

    CdrDbSettings cdr;
    cdr.Hostname = StringOr(*file, kMysqlCdr, "Hostname", "");
    if (auto port = file->Int(kMysqlCdr, "Port"); port.ok() && port.value > 0 && port.value < 65536)
        cdr.Port = static_cast<unsigned>(port.value);
    cdr.Database = StringOr(*file, kMysqlCdr, "Database", "");
    cdr.Username = StringOr(*file, kMysqlCdr, "Username", "");
    cdr.Password = StringOr(*file, kMysqlCdr, "Password", "");
    cdr.Table = StringOr(*file, kMysqlCdr, "Table", "");
    auto cdr_snapshot = std::make_shared<const CdrDbSettings>(std::move(cdr));
    cdr_db_.Store(cdr_snapshot);
    if (cdr_handle_factory_) {
        // Returning here leaves ami_ at its previous snapshot, while the flavour and CDR settings
        // stored above are already the new ones. The factory runs with read_mu_ held.
        if (auto err = cdr_handle_factory_(*cdr_snapshot)) return {err, {}};
    }

    // A missing host or port keeps what the previous read found.
    if (auto host = file->String(kAmi, "ManagerHost"); host.ok()) {
        ami.ManagerHost = std::move(host.value);
    } else {
        ami.ManagerHost = current->ManagerHost;
        LogMissing(host.err);
        log::Printf("{} {} {}", "AMI Manager Host is set to  ", ami.ManagerHost, "(Default)");
    }
    if (auto port = file->String(kAmi, "ManagerPort"); port.ok()) {
        ami.ManagerPort = std::move(port.value);
    } else {
        ami.ManagerPort = current->ManagerPort;
        LogMissing(port.err);
        log::Printf("{} {} {}", "AMI Manager Port is set to  ", ami.ManagerPort, "(Default)");
    }
    // Unlike the host and port, the credentials are not carried over from the previous read, so
    // removing either from the file does not leave the old one in use.
    if (auto user = file->String(kAmi, "ManagerUsername"); user.ok()) {
        ami.ManagerUsername = std::move(user.value);
    } else {
        LogMissing(user.err);
    }
    if (auto password = file->String(kAmi, "ManagerPassword"); password.ok()) {
        ami.ManagerPassword = std::move(password.value);
    } else {
        LogMissing(password.err);
    }
    ami.DebugLevel = file->Int(kAmi, "Debug").value;

    // Evaluated before the move empties the strings. Incomplete settings are published all the
    // same, and the caller learns of it from the second error of the result, the first being kept
    // for the CDR factory.
    bool complete = !ami.ManagerUsername.empty() && !ami.ManagerPassword.empty();
    ami_.Store(std::move(ami));
    if (!complete) return {{}, Error::New("AMI Configuration Not Complete")};
    return {};
}

void Settings::ReadWebsocketConfig() {
    std::lock_guard lock(read_mu_);
    auto file = file_.Load();
    WebsocketSettings s;
    // Int gives 0 with any error, so an absent or unreadable level means 0 without a check of its
    // own.
    s.Debug = file->Int(kWebSocket, "Debug").value;
    // These switches are on unless the file clearly turns them off: an absent key or an unknown
    // word counts as true.
    s.EnableAmiUpdates = BoolOr(*file, kWebSocket, "EnableAmiUpdates", true);
    s.EnableDetailedUpdates = BoolOr(*file, kWebSocket, "EnableDetailedUpdates", true);
    s.EnableSummaryUpdates = BoolOr(*file, kWebSocket, "EnableSummaryUpdates", true);
    s.EnableHangupUpdates = BoolOr(*file, kWebSocket, "EnableHangupUpdates", true);
    s.EnableFeedbackUpdates = BoolOr(*file, kWebSocket, "EnableFeedbackUpdates", true);
    s.EnableErrorUpdates = BoolOr(*file, kWebSocket, "EnableErrorUpdates", true);
    s.EnableClientActionUpdates = BoolOr(*file, kWebSocket, "EnableClientActionUpdates", true);
    s.MobileNonce = FixedLengthKey(*file, kWebSocket, "MobileNonce", 32);
    s.MobileNonceSalt = FixedLengthKey(*file, kWebSocket, "MobileNonceSalt", 20);
    s.AllowedOrigins = WordList(*file, kWebSocket, "AllowedOrigins");
    s.DebugConsoleAddresses = WordList(*file, kWebSocket, "DebugConsoleAddresses");
    websocket_.Store(std::move(s));
}

// Replaces the factory under the same lock the reads hold, so it cannot change in the middle of
// one. It is not called here; the next ReadActiveCallsConfig uses it.
void Settings::SetCdrHandleFactory(CdrHandleFactory factory) {
    std::lock_guard lock(read_mu_);
    cdr_handle_factory_ = std::move(factory);
}

std::string Settings::FindPhpCgi(const std::string& pattern) {
    glob_t g{};
    std::vector<std::string> matches;
    // Sorting by glob would be wasted, since the smallest match is picked below. The paths are
    // copied into strings because globfree releases the originals.
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        matches.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    }
    ::globfree(&g);
    if (matches.empty()) return "";
    // Byte order, whatever the locale's collation says.
    return *std::min_element(matches.begin(), matches.end());
}

}  // namespace quodex::configs
