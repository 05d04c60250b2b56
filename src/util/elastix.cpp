/*
 * Finds out which Elastix user a browser is logged in as, and checks the administrator's password.
 * The session cookie gives an identifier, the identifier a session file, the file a user name, and
 * the name an extension from the user database. Each step needs the result of the one before, and
 * the first that fails ends the lookup with its own error text. Both database questions go through
 * Sqlight3, which runs the sqlite3 program as a child process.
 */
#include "util/elastix.hpp"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <cerrno>

#include "configs/os_error.hpp"
#include "util/cookie_header.hpp"
#include "util/program_run.hpp"
#include "util/read_file.hpp"
#include "util/secure_compare.hpp"

namespace quodex::util {
namespace {

const RE2& ElastixUserRegex() {
    // Matches an entry such as elastix_user|s:5:"admin"; and captures admin. Being a
    // function-local static, the pattern is compiled once, on first use, and then shared by all
    // callers.
    static const RE2 re(R"re(elastix_user\|s:[0-9]+:"([^"]+)";)re");
    return re;
}

std::string_view TrimSpace(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string Md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    // A folder that already ends in a slash, like "/tmp/", takes the name directly, while
    // "/var/www/db" gets one added. An empty folder leaves the name relative.
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace

ElastixSso::ElastixSso(ElastixPlaces places) : places_(std::move(places)) {}

Error ElastixSso::CheckPattern() {
    // Asking for the pattern here also compiles it, so a bad one shows up at this call and not at
    // the first login.
    if (!ElastixUserRegex().ok()) return Error::New("ElastixUserRegex: Error in regexp Compile");
    return {};
}

bool IsSessionId(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> FindElastixUser(std::string_view session_content) {
    std::string user;
    if (!RE2::PartialMatch(session_content, ElastixUserRegex(), &user) || user.empty()) return std::nullopt;
    return user;
}

std::string SqlStringLiteral(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // The extra quote goes in before the character itself, so O'Brien becomes 'O''Brien' and
        // the literal does not end at the apostrophe.
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

ElastixSession ElastixSso::GetElastixSession(std::string_view cookie_header) const {
    ElastixSession s;
    auto id = ReadCookie(cookie_header, "elastixSession");
    if (!id.ok()) {
        s.err = Error::New("No sessions where found, " + id.err.text());
        return s;
    }
    std::optional<std::string> content;
    // An identifier with other characters never becomes part of a path; content stays unset and
    // the caller gets the same error as for a session file that was not found.
    if (IsSessionId(id.value)) {
        for (const auto& folder : places_.session_folders) {
            auto read = ReadFileText(JoinPath(folder, "sess_" + id.value));
            if (read.ok()) {
                // The first folder with a readable file decides; later folders are not tried, even
                // if this file names no user.
                content = std::move(read.value);
                break;
            }
        }
    }
    if (!content) {
        s.err = Error::New("No sessions where found");
        return s;
    }
    auto user = FindElastixUser(*content);
    if (!user) {
        s.err = Error::New("No sessions where found, No Elastix username was found");
        return s;
    }
    // Set before the database is asked, so that the name is still returned when the lookup fails
    // or finds no extension.
    s.user = *user;
    auto out = Sqlight3(places_.db_folder, places_.db_file,
                        "SELECT extension FROM acl_user WHERE name = " + SqlStringLiteral(s.user) + ";");
    if (!out.ok()) {
        s.err = Error::New("No sessions where found, " + out.err.text());
        return s;
    }
    if (out.value.empty()) {
        s.err = Error::New("No sessions where found, No Elastix user Extension was found");
        return s;
    }
    s.extension = std::move(out.value);
    return s;
}

bool ElastixSso::IsElastixAdmin(std::string_view password) const {
    auto out = Sqlight3(places_.db_folder, places_.db_file,
                        "SELECT md5_password FROM acl_user WHERE name = 'admin';");
    if (!out.ok()) return false;
    return EqualConstantTime(Md5Hex(password), out.value);
}

Result<std::string> ElastixSso::Sqlight3(const std::string& folder, const std::string& database,
                                         const std::string& statement) const {
    if (places_.sqlite3.empty()) return Error::New("Sqlight3 is not installed");
    // sqlite3 creates a database that is not there; the lookups only read Elastix's own.
    std::string db_path = database.starts_with("/") ? database : JoinPath(folder, database);
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) return Error::New(configs::OsErrorText("stat", db_path, errno));
    ProgramRun run;
    run.program = places_.sqlite3;
    // The database is passed as given and resolved by the child against working_dir, so db_path
    // above must be built from the same folder for the check to concern the same file.
    run.args = {database, statement};
    run.working_dir = folder;
    run.time_limit = places_.time_limit;
    run.output_limit = 1 << 20;
    auto out = RunProgram(run);
    if (!out.ok()) return out.err;
    // Trimming removes the line end that sqlite3 prints after a row, so "201\n" comes back as
    // "201" and a query without rows as an empty string.
    return std::string(TrimSpace(out.value.out));
}

}  // namespace quodex::util
