#pragma once
// quodex --check-config: reads the main configuration and the users file the way start-up does,
// and reports every problem it finds with file, line and key, without starting, binding or
// writing anything. An administrator runs it before a restart or a /reload (a broken file stops
// the server at start).
#include <sys/stat.h>
#include <sys/types.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quodex::app {

struct ConfigProblem {
    enum class Severity { kError, kWarning };
    Severity severity = Severity::kError;
    std::string file;
    int line = 0;  // 0: the file as a whole, or a key that is not there
    std::string section;
    std::string key;
    std::string text;

    friend bool operator==(const ConfigProblem&, const ConfigProblem&) = default;
};

// The account a file must be readable by: the service's user when the check runs as root, who
// can read everything and would never see the "permission denied" the service meets.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

struct CheckEnvironment {
    // The interpreter start-up would locate when PhpCgiPath is not set ("" when none).
    std::string php_cgi_found;
    std::optional<Account> service_account;
};

// The environment of this machine: the php-cgi start-up would find, and the account "quodex"
// when this process runs as root and that account exists.
CheckEnvironment LocalCheckEnvironment();

std::vector<ConfigProblem> CheckConfiguration(const std::string& config_path, const CheckEnvironment& env);

// "error: /etc/quodex/quodex.cfg:12: [Quodex] BaseDir: ..." (line and key when known).
std::string FormatProblem(const ConfigProblem& problem);

// Prints every problem and a closing line; 0 without errors (warnings allowed), 1 otherwise.
int RunCheckConfig(const std::string& config_path, const CheckEnvironment& env, std::ostream& out);

// Whether `account` may read the file or list the folder described by `st`, from its owner,
// group and mode (root may always).
bool ModeAllowsRead(const struct stat& st, const Account& account);

}  // namespace quodex::app
