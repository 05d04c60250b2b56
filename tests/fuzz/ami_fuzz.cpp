// The AMI reader as the exchange feeds it: socket bytes -> LineReader -> AmiFramer -> parser.
//
// Input: the byte stream the exchange sends. An input that starts with a NUL byte instead drives
// the framer directly, its second byte choosing lines that arrive in pieces marked too long (as
// LineReader hands out lines beyond its limit); the rest is the stream.
//
// Oracles, for every message:
//  - the framer cuts exactly where a line that is exactly "\r\n" ends, and drops whole every
//    message that had a line too long;
//  - the headers the parser extracts equal those of the header pattern "(?m)^(\w[^:]*):\s(.*)\s$"
//    compiled here on its own, and those of an independent reader of the rules that pattern
//    stands for (name up to the first colon, possibly over a line break; one white-space
//    character; the value up to a final white-space character at the line end);
//  - the JSON form of the message is valid JSON with the same headers.
#include <sys/socket.h>
#include <unistd.h>

#include <re2/re2.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activecalls/ami/ami_framer.hpp"
#include "activecalls/ami/ami_struct.hpp"
#include "activecalls/ami/line_reader.hpp"
#include "fuzz_check.hpp"

namespace {

using quodex::fuzz::Show;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Piece {
    std::string text;
    bool too_long = false;
};

std::string ShowHeaders(const Headers& h) {
    std::string out = "[";
    for (const auto& [k, v] : h) out += Show(k) + ": " + Show(v) + ", ";
    return out + "]";
}

// Later headers of the same name replace the earlier value in its place.
void SetHeader(Headers& h, std::string_view name, std::string_view value) {
    for (auto& [k, v] : h) {
        if (k == name) {
            v.assign(value);
            return;
        }
    }
    h.emplace_back(name, value);
}

// --- the stream through a real socket and LineReader ---------------------------------------

// The complete lines LineReader returns for `data` (a last line without its line feed is lost
// when the stream ends, as on a real connection).
std::optional<std::vector<Piece>> ReadLines(std::string_view data) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return std::nullopt;
    int size = 1 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(sv[0], data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[0], SHUT_WR);
    std::vector<Piece> lines;
    if (sent == data.size()) {
        quodex::ami::LineReader reader(sv[1]);
        for (;;) {
            std::string_view line;
            auto status = reader.ReadLine(line);
            if (status == quodex::ami::LineReader::Status::kClosed) break;
            FUZZ_CHECK(status == quodex::ami::LineReader::Status::kLine, "a short line came out as too long");
            lines.push_back({std::string(line), false});
        }
    }
    ::close(sv[0]);
    ::close(sv[1]);
    if (sent != data.size()) return std::nullopt;  // more than the socket holds: not this input

    std::string joined;
    for (const auto& l : lines) {
        FUZZ_CHECK(!l.text.empty() && l.text.back() == '\n' && l.text.find('\n') == l.text.size() - 1,
                   "line " + Show(l.text));
        joined += l.text;
    }
    std::string_view whole = data.substr(0, data.rfind('\n') + 1);
    FUZZ_CHECK(joined == whole, "lines " + Show(joined) + "\nstream " + Show(whole));
    return lines;
}

// --- lines handed to the framer in pieces ---------------------------------------------------

// Complete lines of `data`; some of them split into a leading piece marked too long (standing
// for the megabyte a too-long piece really is) and the rest of the line.
std::vector<Piece> CutLines(std::string_view data, unsigned choice) {
    std::vector<Piece> pieces;
    std::size_t index = 0;
    for (std::size_t start = 0; start < data.size(); ++index) {
        std::size_t nl = data.find('\n', start);
        if (nl == std::string_view::npos) break;
        std::string_view line = data.substr(start, nl + 1 - start);
        start = nl + 1;
        if (line.size() >= 2 && (index * 131 + choice) % 5 == 0) {
            std::size_t cut = 1 + (choice * 7 + index) % (line.size() - 1);
            if ((choice & 8) && cut >= 2) {
                pieces.push_back({std::string(line.substr(0, cut / 2)), true});
                pieces.push_back({std::string(line.substr(cut / 2, cut - cut / 2)), true});
            } else {
                pieces.push_back({std::string(line.substr(0, cut)), true});
            }
            pieces.push_back({std::string(line.substr(cut)), false});
        } else {
            pieces.push_back({std::string(line), false});
        }
    }
    return pieces;
}

// What the framer must deliver for `pieces`: a message ends with a whole line that is exactly
// "\r\n" (a line that came in pieces marked too long is long, so it never ends one), and a
// message with such a line is dropped whole.
std::vector<std::string> ExpectedMessages(const std::vector<Piece>& pieces) {
    std::vector<std::string> out;
    std::string message, line;
    bool line_too_long = false, message_too_long = false;
    for (const auto& p : pieces) {
        line += p.text;
        line_too_long = line_too_long || p.too_long;
        if (p.too_long) continue;  // the line goes on
        message += line;
        message_too_long = message_too_long || line_too_long;
        bool ends = line == "\r\n" && !line_too_long;
        line.clear();
        line_too_long = false;
        if (!ends) continue;
        if (!message_too_long) out.push_back(message);
        message.clear();
        message_too_long = false;
    }
    return out;
}

// --- the parser against the header pattern and the rules ------------------------------------

const re2::RE2& OwnHeaderPattern() {
    static const re2::RE2 re(R"((?m)^(\w[^:]*):\s(.*)\s$)");
    return re;
}

Headers ByPattern(std::string_view text) {
    Headers h;
    re2::StringPiece all(text.data(), text.size());
    re2::StringPiece groups[3];
    std::size_t pos = 0;
    while (pos <= text.size() &&
           OwnHeaderPattern().Match(all, pos, text.size(), re2::RE2::UNANCHORED, groups, 3)) {
        SetHeader(h, std::string_view(groups[1].data(), groups[1].size()),
                  std::string_view(groups[2].data(), groups[2].size()));
        std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
        FUZZ_CHECK(end > pos, "empty match at " + std::to_string(pos));
        pos = end;
    }
    return h;
}

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool IsWord(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Bytes of the one character at t[i] as RE2 reads UTF-8 text (loosely above U+007F: any lead
// byte C2-F4 with its continuation bytes); 0 where no character can be read.
std::size_t CharLen(std::string_view t, std::size_t i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) return 1;
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > t.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

struct HeaderAt {
    std::string_view name, value;
    std::size_t end;
};

// The header that starts at the line start p, if any.
std::optional<HeaderAt> HeaderStartingAt(std::string_view t, std::size_t p) {
    if (p >= t.size() || !IsWord(static_cast<unsigned char>(t[p]))) return std::nullopt;
    std::size_t i = p + 1;
    while (i < t.size() && t[i] != ':') {
        std::size_t n = CharLen(t, i);
        if (n == 0) return std::nullopt;
        i += n;
    }
    if (i + 1 >= t.size() || !IsSpace(static_cast<unsigned char>(t[i + 1]))) return std::nullopt;
    std::string_view name = t.substr(p, i - p);
    std::size_t q = i + 2, s = q;
    while (s < t.size() && t[s] != '\n') {
        std::size_t n = CharLen(t, s);
        if (n == 0) break;
        s += n;
    }
    // The longest value wins: the line's own line feed as the final white space when an empty
    // line (or the end) follows, else the last character of the line.
    if (s < t.size() && t[s] == '\n' && (s + 1 == t.size() || t[s + 1] == '\n'))
        return HeaderAt{name, t.substr(q, s - q), s + 1};
    if (s > q && IsSpace(static_cast<unsigned char>(t[s - 1])) && (s == t.size() || t[s] == '\n'))
        return HeaderAt{name, t.substr(q, s - 1 - q), s};
    return std::nullopt;
}

Headers ByRules(std::string_view t) {
    Headers h;
    std::size_t p = 0;
    while (p < t.size()) {
        if (auto m = HeaderStartingAt(t, p)) {
            SetHeader(h, m->name, m->value);
            p = m->end;
            continue;
        }
        std::size_t nl = t.find('\n', p);
        if (nl == std::string_view::npos) break;
        p = nl + 1;
    }
    return h;
}

void CheckMessage(const std::string& message) {
    auto parsed = quodex::ami::createAmiStruct(message);
    Headers got = parsed.ok() ? parsed.value.headers() : Headers{};
    if (!parsed.ok()) {
        FUZZ_CHECK(
            parsed.err.text() == "ActiveCalls: (createAmiStruct) can't read asterisk ami massage update",
            parsed.err.text());
        FUZZ_CHECK(parsed.value.size() == 0, "headers beside the error");
    }
    Headers pattern = ByPattern(message);
    FUZZ_CHECK(got == pattern, "message " + Show(message) + "\nparser  " + ShowHeaders(got) + "\npattern " +
                                   ShowHeaders(pattern));
    Headers rules = ByRules(message);
    FUZZ_CHECK(rules == pattern, "message " + Show(message) + "\nrules   " + ShowHeaders(rules) +
                                     "\npattern " + ShowHeaders(pattern));
    if (!parsed.ok()) return;

    const auto& m = parsed.value;
    for (const auto& [k, v] : got) FUZZ_CHECK(m.IsDefined(k) && m.View(k) == v, "lookup of " + Show(k));

    std::string json = m.String();
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(json, ec);
    FUZZ_CHECK(!ec && v.is_object(), "JSON " + Show(json) + " " + ec.message());
    const auto& object = v.as_object();
    FUZZ_CHECK(object.size() == got.size(), "JSON " + Show(json));
    for (const auto& [k, value] : got) {
        // Invalid UTF-8 is replaced in the JSON form; compare what passes unchanged.
        const auto* member = object.if_contains(k);
        if (member == nullptr) continue;
        FUZZ_CHECK(member->is_string(), "JSON " + Show(json));
        std::string_view s(member->as_string().data(), member->as_string().size());
        if (s.find("\xEF\xBF\xBD") == std::string_view::npos) FUZZ_CHECK(s == value, "JSON " + Show(json));
    }
}

void Frame(const std::vector<Piece>& pieces) {
    quodex::ami::AmiFramer framer;
    std::vector<std::string> messages;
    for (const auto& p : pieces)
        if (framer.AddLine(p.text, p.too_long)) messages.push_back(framer.message());
    std::vector<std::string> expected = ExpectedMessages(pieces);
    if (messages != expected) {
        std::string detail;
        for (const auto& p : pieces) detail += (p.too_long ? "  long  " : "  piece ") + Show(p.text) + "\n";
        detail += "framed:\n";
        for (const auto& m : messages) detail += "  " + Show(m) + "\n";
        detail += "expected:\n";
        for (const auto& m : expected) detail += "  " + Show(m) + "\n";
        quodex::fuzz::Fail("framing", detail);
    }
    for (const auto& m : messages) CheckMessage(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quodex::fuzz::SilenceLog();
    if (!OwnHeaderPattern().ok()) quodex::fuzz::Fail("pattern", "the header pattern does not compile");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input[0] == '\0') {
        if (input.size() < 2) return 0;
        Frame(CutLines(input.substr(2), static_cast<unsigned char>(input[1])));
        return 0;
    }
    if (auto lines = ReadLines(input)) Frame(*lines);
    // The parser also meets text no framer produced (the scenarios and tests call it directly).
    CheckMessage(std::string(input));
    return 0;
}
