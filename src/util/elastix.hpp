#pragma once
// Single sign-on with the Elastix web interface: a browser logged in there carries the cookie
// "elastixSession"; its PHP session file names the Elastix user, and Elastix's user database
// (read through the sqlite3 program) gives the user's extension and the administrator's
// password digest. Every lookup may run a child process: call it off the I/O threads.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quodex::util {

// Where Elastix keeps its files. The defaults are those of an Elastix installation; tests
// point them at temporary folders.
struct ElastixPlaces {
    std::vector<std::string> session_folders = {"/tmp/", "/var/lib/php/session-asterisk/"};
    std::string db_folder = "/var/www/db";
    std::string db_file = "acl.db";
    std::string sqlite3;  // the program, located once at start; empty: not installed
    std::chrono::milliseconds time_limit{10000};
};

struct ElastixSession {
    std::string user;
    std::string extension;
    Error err;
};

class ElastixSso {
  public:
    explicit ElastixSso(ElastixPlaces places);

    // The session-file pattern is a constant: start-up checks it once and does not run
    // without it.
    static Error CheckPattern();

    // The Elastix user of the request whose Cookie headers are `cookie_header`, and the user's
    // extension. The user name comes back also with some errors (no extension for it).
    ElastixSession GetElastixSession(std::string_view cookie_header) const;

    // Whether `password` is the Elastix administrator's.
    bool IsElastixAdmin(std::string_view password) const;

    // Runs `statement` on `database` with the working folder `folder`; the output, trimmed.
    Result<std::string> Sqlight3(const std::string& folder, const std::string& database,
                                 const std::string& statement) const;

    const ElastixPlaces& places() const { return places_; }

  private:
    ElastixPlaces places_;
};

// The characters of a PHP session identifier only: letters, digits, "," and "-". Anything else
// could lead the file name out of the session folders.
bool IsSessionId(std::string_view id);

// The user name stored as elastix_user in a serialized PHP session; none when absent or empty.
std::optional<std::string> FindElastixUser(std::string_view session_content);

// `text` as one SQL string literal: in single quotes, each single quote inside doubled.
std::string SqlStringLiteral(std::string_view text);

}  // namespace quodex::util
