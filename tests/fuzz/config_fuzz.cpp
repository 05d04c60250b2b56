// The configuration reader (main configuration and users file share its syntax).
//
// Input: the text of a configuration file.
// Oracles:
//  - CR LF line ends read exactly as LF line ends (files edited on Windows);
//  - for every section and key the text names: a value read as a bool or an int is one exactly
//    when its text is one of the bool words or a decimal number that fits; an unfolded value
//    holds no %(name)s reference any more and no quote at either end;
//  - the users file gives each user the values the reader gives for the user's section, and the
//    defaults to users it does not list.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "configs/config_file.hpp"
#include "configs/users_config.hpp"
#include "fuzz_check.hpp"

namespace {

using quodex::configs::ConfigFile;
using quodex::fuzz::Show;

// The early return for blank text matters: past it a non-space character exists, so
// find_last_not_of can't give npos. For " a b " first is 1 and the last is 3, so three characters
// from 1 give "a b".
std::string_view Trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Section names and keys as the text spells them (a superset of what the reader keeps).
void Names(std::string_view text, std::set<std::string>& sections, std::set<std::string>& keys) {
    sections.insert(std::string(ConfigFile::kDefaultSection));
    // The cap is tested before each line and a line adds at most one name, so the two sets
    // together never exceed 40. That bounds the work in Answers, which asks for every section with
    // every key: at worst 20 by 20, or 400 pairs.
    while (!text.empty() && sections.size() + keys.size() < 40) {
        auto eol = text.find('\n');
        std::string_view line = Trim(text.substr(0, eol));
        // A last line without a line feed has eol at npos; emptying text there ends the loop,
        // since npos + 1 would wrap to 0 and read the same text again.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections.insert(std::string(Trim(line.substr(1, line.size() - 2))));
        } else if (auto sep = line.find_first_of("=:"); sep != std::string_view::npos && sep > 0) {
            // Extra names do no harm, as Answers only asks the reader about them: "# x = 1" yields
            // the key "# x". A line that starts with a separator yields none.
            keys.insert(std::string(Trim(line.substr(0, sep))));
        }
    }
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 can be as plain char.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsBoolWord(const std::string& s) {
    for (const char* w : {"1", "t", "true", "y", "yes", "on", "0", "f", "false", "n", "no", "off"})
        if (Lower(s) == w) return true;
    return false;
}

// An optional sign and decimal digits, within the range of a 64-bit integer.
bool IsInt(const std::string& s) {
    std::size_t i = s.empty() ? 0 : (s[0] == '+' || s[0] == '-');
    // Refuses both "" and a lone sign. It also guarantees at least one digit below, so
    // digits.size() - 1 can't wrap.
    if (i == s.size()) return false;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    std::string digits = s.substr(i);
    // Leading zeros go, but one digit stays: "007" becomes "7", and "000", where the search gives
    // npos, is cut by size - 1 = 2 to "0".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // The negative range reaches one further than the positive one, so the limit depends on the
    // sign.
    const std::string limit = s[0] == '-' ? "9223372036854775808" : "9223372036854775807";
    // With leading zeros gone, a shorter number is smaller, and for equal lengths text order is
    // numeric order. No conversion is needed that could itself overflow.
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// The search resumes one character after each "%(", so a broken reference can't hide a later one:
// in "%(a%(b)s" the first name stops at '%', and the second start finds "b" followed by ")s". An
// empty name, "%()s", doesn't count.
bool HasReference(std::string_view v) {
    for (auto start = v.find("%("); start != std::string_view::npos; start = v.find("%(", start + 1)) {
        std::size_t end = start + 2;
        while (end < v.size() && (std::isalnum(static_cast<unsigned char>(v[end])) || v[end] == '_' ||
                                  v[end] == '.' || v[end] == '-'))
            ++end;
        if (end > start + 2 && v.substr(end, 2) == ")s") return true;
    }
    return false;
}

// Checks each answer and also returns them all as text, so the caller can compare two readings of
// a file by comparing strings. The text gathered so far serves as the detail of a failed check.
std::string Answers(const ConfigFile& f, const std::set<std::string>& sections,
                    const std::set<std::string>& keys) {
    std::string out;
    for (const auto& s : sections) {
        out += f.HasSection(s) ? "[" + s + "]\n" : "";
        for (const auto& k : keys) {
            auto str = f.String(s, k);
            auto b = f.Bool(s, k);
            auto i = f.Int(s, k);
            out += Show(s) + " " + Show(k) + " -> " +
                   (str.ok() ? Show(str.value) : "error " + str.err.text()) + "\n";
            if (!str.ok()) {
                // When the text itself can't be had, the typed readers must fail with the very
                // same error.
                FUZZ_CHECK(!b.ok() && !i.ok() && b.err == str.err && i.err == str.err, out);
                continue;
            }
            const std::string& v = str.value;
            FUZZ_CHECK(!HasReference(v), out);
            FUZZ_CHECK(
                v.empty() || (v.front() != '"' && v.front() != '\'' && v.back() != '"' && v.back() != '\''),
                out);
            FUZZ_CHECK(b.ok() == IsBoolWord(v), out + "bool: " + (b.ok() ? "ok" : b.err.text()));
            FUZZ_CHECK(i.ok() == IsInt(v), out + "int: " + (i.ok() ? std::to_string(i.value) : i.err.text()));
            // strtoll can't overflow here, since the check above has tied i.ok() to a number that
            // fits 64 bits.
            if (i.ok()) FUZZ_CHECK(i.value == std::strtoll(v.c_str(), nullptr, 10), out);
            if (!i.ok()) FUZZ_CHECK(i.value == 0, out);
        }
    }
    return out;
}

// The file is created on the first call only, and later inputs in the same process reuse its path.
// The name is a writable array because mkstemp fills in the X's in place.
const std::string& UsersPath() {
    static const std::string path = [] {
        char name[] = "/tmp/quodex-fuzz-users-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0) quodex::fuzz::Fail("mkstemp", "no temporary file");
        ::close(fd);
        return std::string(name);
    }();
    return path;
}

// Expects text that the reader has already accepted as `parsed`, which is why a refusal by
// UsersConfig counts as a failure.
void CheckUsers(std::string_view text, const ConfigFile& parsed, const std::set<std::string>& sections) {
    // O_TRUNC removes the previous input, whose tail would otherwise remain behind a shorter one.
    int fd = ::open(UsersPath().c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        quodex::fuzz::Fail("write", UsersPath());
    ::close(fd);
    quodex::configs::UsersConfig users;
    auto err = users.Read(UsersPath());
    FUZZ_CHECK(!err, "users file refused: " + err.text());
    const std::string base = "/srv/main-base";
    for (const auto& s : sections) {
        FUZZ_CHECK(users.IsExten(s) == parsed.HasSection(s), Show(s));
        auto user = users.FindUser(s, base);
        auto field = [&](const char* key, const std::string& fallback) {
            auto v = parsed.String(s, key);
            // The section test comes first so that an unlisted user gets the fallback even if
            // String finds a value for that name elsewhere. A listed user gets it when String
            // reports an error.
            return parsed.HasSection(s) && v.ok() ? v.value : fallback;
        };
        FUZZ_CHECK(user.Extension == field("Extension", ""), Show(s) + " Extension " + Show(user.Extension));
        FUZZ_CHECK(user.Terminal == field("Terminal", ""), Show(s));
        FUZZ_CHECK(user.Context == field("Context", ""), Show(s));
        FUZZ_CHECK(user.Name == field("Name", ""), Show(s));
        FUZZ_CHECK(user.Mobile == field("Mobile", ""), Show(s));
        FUZZ_CHECK(user.Language == field("Language", ""), Show(s));
        FUZZ_CHECK(user.BaseDir == field("BaseDir", base), Show(s) + " BaseDir " + Show(user.BaseDir));
    }
    auto stranger = users.FindUser("no such user", base);
    FUZZ_CHECK(stranger.BaseDir == base && stranger.Extension.empty() && stranger.Name.empty(),
               "unknown user");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quodex::fuzz::SilenceLog();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto lf = ConfigFile::Parse(text);

    std::string crlf;
    for (char c : text) {
        // Each line feed gains a carriage return even if it had one, so "a\r\n" becomes "a\r\r\n"
        // and must still read the same.
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    auto with_cr = ConfigFile::Parse(crlf);
    FUZZ_CHECK(lf.ok() == with_cr.ok() && lf.err == with_cr.err,
               "LF: " + (lf.ok() ? std::string("ok") : lf.err.text()) +
                   "\nCR LF: " + (with_cr.ok() ? std::string("ok") : with_cr.err.text()));
    if (!lf.ok()) {
        FUZZ_CHECK(lf.err.text().starts_with("could not parse line: "), lf.err.text());
        return 0;
    }
    std::set<std::string> sections, keys;
    // The names come from the LF text alone and are put to both readings, so the transcripts
    // differ only if the readers' answers do.
    Names(text, sections, keys);
    std::string a = Answers(lf.value, sections, keys);
    std::string b = Answers(with_cr.value, sections, keys);
    FUZZ_CHECK(a == b, "LF:\n" + a + "CR LF:\n" + b);
    CheckUsers(text, lf.value, sections);
    return 0;
}
