/*
 * Turns configuration text into a map of sections to options and answers typed questions about it.
 * Parse stores values with comments cut but references and quotes still in them; that work is done
 * anew at each read. A read goes through String, which fetches with Raw, expands with Unfold and
 * then strips quotes, and Bool and Int convert what String returns. The readers are const and
 * leave the stored text as parsed.
 */
#include "configs/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>

#include "configs/os_error.hpp"

namespace quodex::configs {
namespace {

// Deeply nested references are almost always a cycle; give up after this many rounds.
constexpr int kMaxUnfoldRounds = 200;
// References can multiply a value (each level naming the next twice doubles it); no real value
// comes near this.
constexpr std::size_t kMaxUnfoldedSize = 1 << 20;

// The carriage return is in the set because lines are split at the line feed only, so CRLF files
// leave one at each line's end.
constexpr std::string_view kSpace = " \t\r\n\v\f";
constexpr std::string_view kQuotes = "\"'";

// Strips any mixture of the given characters from both ends; text made of nothing else gives an
// empty view. The result points into `s` and must not outlive its storage.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
    auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(chars);
    return s.substr(first, last - first + 1);
}

std::string_view Trim(std::string_view s) {
    return TrimChars(s, kSpace);
}

bool IsRemark(std::string_view line) {
    if (line.size() < 3) return false;
    return std::tolower(static_cast<unsigned char>(line[0])) == 'r' &&
           std::tolower(static_cast<unsigned char>(line[1])) == 'e' &&
           std::tolower(static_cast<unsigned char>(line[2])) == 'm';
}

// A ';' or '#' only starts a comment after white space, so values such as "a#b" survive.
std::string_view StripInlineComment(std::string_view value) {
    for (std::size_t i = 1; i < value.size(); ++i) {
        if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
            return value.substr(0, i - 1);
        }
    }
    return value;
}

bool IsReferenceNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

struct Reference {
    std::string token;  // "%(name)s"
    std::string name;
};

// The leftmost well-formed %(name)s in the value.
std::optional<Reference> FindReference(std::string_view value) {
    for (auto start = value.find("%("); start != std::string_view::npos;
         start = value.find("%(", start + 1)) {
        std::size_t end = start + 2;
        while (end < value.size() && IsReferenceNameChar(value[end])) ++end;
        // An empty name or a missing ")s" moves the search on: in "%(a b)s %(c)s" the first name
        // stops at the blank, so the result is %(c)s. When a name runs to the end of the value,
        // `end` equals the size and substr gives an empty view instead of throwing.
        if (end == start + 2 || value.substr(end, 2) != ")s") continue;
        std::string_view name = value.substr(start + 2, end - start - 2);
        return Reference{std::string(value.substr(start, end + 2 - start)), std::string(name)};
    }
    return std::nullopt;
}

Error OptionNotFound(std::string_view name) {
    return Error::New("option not found: " + std::string(name));
}

// One pass into a new text (replacing in place moves the tail once per occurrence); false,
// with `s` unchanged, when the result would pass kMaxUnfoldedSize.
bool ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t done = 0;
    // `from` must not be empty, or the search would not advance; a token from FindReference has at
    // least five characters. Only the old text is searched, so references inside `to` wait for
    // Unfold's next round.
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, done)) {
        out.append(s, done, pos - done).append(to);
        done = pos + from.size();
        // Checked after each occurrence, so that an oversized result is abandoned early and not
        // built in full first.
        if (out.size() > kMaxUnfoldedSize) return false;
    }
    out.append(s, done);
    if (out.size() > kMaxUnfoldedSize) return false;
    s = std::move(out);
    return true;
}

}  // namespace

Result<ConfigFile> ConfigFile::Parse(std::string_view text) {
    ConfigFile file;
    Options* section = nullptr;         // null until the first section header
    std::string* last_value = nullptr;  // what a continuation line extends
    while (!text.empty()) {
        auto eol = text.find('\n');
        std::string_view line = Trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

        if (line.empty() || line[0] == '#' || line[0] == ';' || IsRemark(line)) continue;

        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            // A repeated header finds the existing entry, so its options are merged. Map nodes do
            // not move on insertion, which keeps `section` and `last_value` valid while more
            // entries are added.
            section = &file.sections_[std::string(Trim(line.substr(1, line.size() - 2)))];
            last_value = nullptr;
            continue;
        }

        // Only the first separator splits, so "a=b:c" gives a the value "b:c". A line that begins
        // with a separator has no name and falls through to the continuation check.
        auto sep = line.find_first_of("=:");
        if (sep != std::string_view::npos && sep > 0) {
            Options& target = section ? *section : file.sections_[std::string(kDefaultSection)];
            std::string& value = target[std::string(Trim(line.substr(0, sep)))];
            // The text after the separator is passed untrimmed: in "key = ; note" the blank before
            // ';' is what marks the comment, and the value becomes empty. A repeated key
            // overwrites the earlier value.
            value = Trim(StripInlineComment(line.substr(sep + 1)));
            // Continuation lines belong to options inside a section only.
            last_value = section ? &value : nullptr;
            continue;
        }

        if (last_value) {
            last_value->append("\n").append(Trim(StripInlineComment(line)));
            continue;
        }
        return Error::New("could not parse line: " + std::string(line));
    }
    return file;
}

Result<ConfigFile> ConfigFile::Load(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::New(OsErrorText("open", path, errno));
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            int err = errno;
            ::close(fd);
            return Error::New(OsErrorText("read", path, err));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Parse(text);
}

bool ConfigFile::HasSection(std::string_view section) const {
    return sections_.find(section) != sections_.end();
}

std::vector<std::string_view> ConfigFile::SectionNames() const {
    std::vector<std::string_view> names;
    names.reserve(sections_.size());
    for (const auto& [name, options] : sections_) names.push_back(name);
    return names;
}

Result<std::string> ConfigFile::Raw(std::string_view section, std::string_view key) const {
    auto s = sections_.find(section);
    if (s == sections_.end()) return Error::New("section not found: " + std::string(section));
    auto o = s->second.find(key);
    if (o == s->second.end()) return OptionNotFound(key);
    return o->second;
}

// Each round replaces every occurrence of the leftmost reference, looking in the given section and
// then in DEFAULT. With base=/srv and dir=%(base)s/www, one round gives /srv/www and the next
// search ends the loop. A value that names itself stays the same each round until the limit stops
// it: 200 replacements are allowed, and a reference still left after them is an error.
Result<std::string> ConfigFile::Unfold(std::string value, std::string_view section) const {
    for (int round = 0;; ++round) {
        auto ref = FindReference(value);
        if (!ref) return value;
        if (round == kMaxUnfoldRounds) {
            return Error::New("possible cycle while unfolding variables: max depth of " +
                              std::to_string(kMaxUnfoldRounds) + " reached");
        }
        auto replacement = Raw(section, ref->name);
        if (!replacement.ok()) replacement = Raw(kDefaultSection, ref->name);
        if (!replacement.ok()) return OptionNotFound(ref->name);
        if (!ReplaceAll(value, ref->token, replacement.value)) {
            return Error::New("value longer than " + std::to_string(kMaxUnfoldedSize) +
                              " bytes while unfolding variables");
        }
    }
}

Result<std::string> ConfigFile::String(std::string_view section, std::string_view key) const {
    auto raw = Raw(section, key);
    if (!raw.ok()) return raw.err;
    auto unfolded = Unfold(std::move(raw.value), section);
    if (!unfolded.ok()) return unfolded.err;
    // Quotes come off after unfolding, so a quote that a referenced value brings to either end is
    // removed too, while one in the middle stays.
    return std::string(TrimChars(unfolded.value, kQuotes));
}

Result<bool> ConfigFile::Bool(std::string_view section, std::string_view key) const {
    auto text = String(section, key);
    if (!text.ok()) return text.err;
    // The comparison uses a lower-cased copy, so that the error below can show the value with its
    // own capitals.
    std::string lower = text.value;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view word : {"1", "t", "true", "y", "yes", "on"}) {
        if (lower == word) return true;
    }
    for (std::string_view word : {"0", "f", "false", "n", "no", "off"}) {
        if (lower == word) return false;
    }
    return Error::New("could not parse bool value: " + text.value);
}

Result<long long> ConfigFile::Int(std::string_view section, std::string_view key) const {
    auto text = String(section, key);
    if (!text.ok()) return text.err;
    std::string_view digits = text.value;
    // from_chars takes a leading '-' but not a '+'.
    if (!digits.empty() && digits[0] == '+' && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the whole text: "12ms" stops at 'm' and fails, as do an empty value and
    // one outside the range of long long.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return Error::New("could not parse int value: " + text.value);
    }
    return value;
}

Result<ConfigFile> ReadConfigurationFile(const std::string& path) {
    auto file = ConfigFile::Load(path);
    if (!file.ok()) return Error::New("Error in reading the configuration file: " + file.err.text());
    return file;
}

}  // namespace quodex::configs
