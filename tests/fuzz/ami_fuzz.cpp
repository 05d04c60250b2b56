// The AMI reader as the exchange feeds it: socket bytes -> LineReader -> AmiFramer -> parser.
//
// Input: the byte stream the exchange sends. An input that starts with a NUL byte instead drives
// the framer directly, its second byte choosing lines that arrive in pieces marked too long (as
// LineReader hands out lines beyond its limit); the rest is the stream.
//
// Oracles, for every message:
//  - the framer cuts exactly where a line that is exactly "\r\n" ends, and drops whole every
//    message that had a line too long; fed whole reads (Take) in pieces of sizes the input
//    chooses, it cuts the same messages as line by line;
//  - the headers the parser extracts equal those of the header pattern "(?m)^(\w[^:]*):\s(.*)\s$"
//    run by RE2 with one byte one character (Latin-1), equal those of the same pattern run as
//    UTF-8 when the message is valid UTF-8 (see header_oracle.hpp), and those of an independent
//    reader of the rules that pattern stands for (name up to the first colon, possibly over a
//    line break; one white-space character; the value up to a final white-space character at
//    the line end);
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

#include "../unit/ami/header_oracle.hpp"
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

using quodex::ami::oracle::SetHeader;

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

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool IsWord(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

struct HeaderAt {
    std::string_view name, value;
    std::size_t end;
};

// The header that starts at the line start p, if any.
std::optional<HeaderAt> HeaderStartingAt(std::string_view t, std::size_t p) {
    if (p >= t.size() || !IsWord(static_cast<unsigned char>(t[p]))) return std::nullopt;
    std::size_t i = p + 1;
    while (i < t.size() && t[i] != ':') ++i;
    if (i + 1 >= t.size() || !IsSpace(static_cast<unsigned char>(t[i + 1]))) return std::nullopt;
    std::string_view name = t.substr(p, i - p);
    std::size_t q = i + 2, s = q;
    while (s < t.size() && t[s] != '\n') ++s;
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
    Headers got;
    if (parsed.ok())
        for (const auto& [k, v] : parsed.value.headers()) got.emplace_back(k, v);
    if (!parsed.ok()) {
        FUZZ_CHECK(
            parsed.err.text() == "ActiveCalls: (createAmiStruct) can't read asterisk ami massage update",
            parsed.err.text());
        FUZZ_CHECK(parsed.value.size() == 0, "headers beside the error");
    }
    Headers pattern = quodex::ami::oracle::ByPatternLatin1(message);
    FUZZ_CHECK(got == pattern, "message " + Show(message) + "\nparser  " + ShowHeaders(got) + "\npattern " +
                                   ShowHeaders(pattern));
    if (quodex::ami::oracle::IsValidUtf8(message)) {
        Headers utf8 = quodex::ami::oracle::ByPatternUtf8(message);
        FUZZ_CHECK(utf8 == pattern, "message " + Show(message) + "\nas UTF-8 " + ShowHeaders(utf8) +
                                        "\nas bytes " + ShowHeaders(pattern));
    }
    Headers rules = ByRules(message);
    FUZZ_CHECK(rules == pattern, "message " + Show(message) + "\nrules   " + ShowHeaders(rules) +
                                     "\npattern " + ShowHeaders(pattern));
    if (!parsed.ok()) return;

    const auto& m = parsed.value;
    for (const auto& [k, v] : got) FUZZ_CHECK(m.IsDefined(k) && m.View(k) == v, "lookup of " + Show(k));
    // A copy, changed, leaves the original as it was (headers are kept as places in the text).
    quodex::ami::AmiStruct copy = m;
    copy.Set("Event", "Changed");
    copy.Set(got.front().first, "new");
    for (const auto& [k, v] : got) FUZZ_CHECK(m.View(k) == v, "lookup after a copy changed of " + Show(k));
    FUZZ_CHECK(copy.View(got.front().first) == "new", "the copy's change");

    std::string json = m.String();
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(json, ec);
    FUZZ_CHECK(!ec && v.is_object(), "JSON " + Show(json) + " " + ec.message());
    const auto& object = v.as_object();
    // Names that differ only in bytes that are not UTF-8 may read the same once those are replaced.
    bool names_utf8 = true;
    for (const auto& [k, value] : got) names_utf8 = names_utf8 && quodex::ami::oracle::IsValidUtf8(k);
    FUZZ_CHECK(names_utf8 ? object.size() == got.size() : object.size() <= got.size(), "JSON " + Show(json));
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

// The whole-read path: `data` handed to Take in pieces whose sizes come from the input itself.
void FrameByReads(std::string_view data, const std::vector<std::string>& expected) {
    quodex::ami::AmiFramer framer;
    std::vector<std::string> messages;
    std::size_t k = 0;
    for (std::size_t pos = 0; pos < data.size(); ++k) {
        std::size_t size = 1 + static_cast<unsigned char>(data[k % data.size()]) % 37;
        std::string read(data.substr(pos, size));  // a buffer of its own, as a read's
        pos += read.size();
        std::string_view rest(read);
        while (!rest.empty())
            if (auto m = framer.Take(rest)) messages.emplace_back(*m);
    }
    if (messages != expected) {
        std::string detail = "framed:\n";
        for (const auto& m : messages) detail += "  " + Show(m) + "\n";
        detail += "line by line:\n";
        for (const auto& m : expected) detail += "  " + Show(m) + "\n";
        quodex::fuzz::Fail("framing whole reads", detail);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quodex::fuzz::SilenceLog();
    if (!quodex::ami::oracle::PatternLatin1().ok() || !quodex::ami::oracle::PatternUtf8().ok())
        quodex::fuzz::Fail("pattern", "the header pattern does not compile");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input[0] == '\0') {
        if (input.size() < 2) return 0;
        Frame(CutLines(input.substr(2), static_cast<unsigned char>(input[1])));
        return 0;
    }
    if (auto lines = ReadLines(input)) {
        Frame(*lines);
        FrameByReads(input, ExpectedMessages(*lines));
    }
    // The parser also meets text no framer produced (the scenarios and tests call it directly).
    CheckMessage(std::string(input));
    return 0;
}
