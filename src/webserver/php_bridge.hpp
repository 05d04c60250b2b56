#pragma once
// The portal's PHP pages, run through the php-cgi interpreter: user pages with the user's
// identity in the query and the two identity digests, administrator pages, and internal runs
// whose output the server itself uses. Every run blocks until the script ends (or its time
// limit): call these on a blocking executor or a thread of their own, never on an I/O thread.
#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "configs/user_data.hpp"
#include "util/error.hpp"
#include "webserver/cgi_run.hpp"
#include "webserver/identity_digest.hpp"
#include "webserver/portal_request.hpp"

namespace quodex::configs {
class Settings;
}

namespace quodex::web {

// What an internal run answered; its headers are dropped.
struct PhpResponse {
    int Status = 0;
    std::string Body;
};

// Read afresh for every run, so that a reload takes effect at once.
struct PhpRunSettings {
    std::string interpreter;
    Result<DigestKeys> keys;
    std::chrono::milliseconds time_limit{60000};
};

// The interpreter (PhpCgiPath or the one found at start), the digest keys and PhpTimeLimit
// (seconds, section "Quodex", 60 when absent or not a positive number).
PhpRunSettings ReadPhpRunSettings(const configs::Settings& settings);

class PhpBridge {
  public:
    using SettingsSource = std::function<PhpRunSettings()>;

    // `portal_base_dir` holds "admin/"; `search_path` is the PATH the scripts get.
    PhpBridge(std::string portal_base_dir, std::string search_path, SettingsSource settings);

    // The script named by the last element of the request path, from the user's "php/" folder.
    CgiResponse ServePhp(const configs::UserData& user, PortalRequest req) const;
    // The script named by the last element of the request path, from the portal's "admin/"
    // folder; the bare folder is redirected to its index.php.
    CgiResponse ServeAdmin(const PortalRequest& req) const;
    // Runs the administrator script "write.php", which writes the PHP side's configuration.
    Result<std::string> PhpWriteConfig() const;
    // Runs the user page `script_path` and reads its answer as one JSON object.
    Result<boost::json::object> PhpGetJson(const std::string& script_path, const configs::UserData& user,
                                           PortalRequest req) const;

  private:
    CgiRun RunIn(const PhpRunSettings& settings, std::string folder) const;

    std::string portal_base_dir_;
    std::string search_path_;
    SettingsSource settings_;
};

// The last element of the cleaned path ("/php/a/b.php" -> "b.php", "/admin/" -> "admin").
std::string LastPathElement(std::string_view path);

}  // namespace quodex::web
