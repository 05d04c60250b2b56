/*
 * Maps a file name extension to a content type through a table, and guesses a type from leading
 * bytes when there is only data to go by. The guess is a fixed sequence in which the first match
 * wins: markup after leading whitespace, exact signatures at the first byte, container formats
 * with a size field to ignore, and last a scan that separates binary from plain text. The guessing
 * functions keep no state. The table is changed by Add without a lock, so registrations must be
 * finished before threads share it for lookups.
 */
#include "webserver/content_type.hpp"

#include <array>
#include <cctype>

namespace quodex::web {
namespace {

bool IsWhitespace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Control bytes that plain text does not use. Tab, LF, FF, CR and ESC (0x1B) are left out, so a
// log with terminal colours still counts as text, and bytes from 0x7F up pass too, which lets
// UTF-8 through.
bool IsBinary(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A tag that starts an HTML document, matched without case, followed by a blank or ">".
bool HtmlSignature(std::string_view data, std::string_view tag) {
    // One byte more than the tag is required because the terminator is read at data[tag.size()];
    // input that ends right after "<HTML" is no match.
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        // Only the data is upper-cased, so tags have to be passed in upper case.
        if (std::toupper(static_cast<unsigned char>(data[i])) != tag[i]) return false;
    }
    char next = data[tag.size()];
    // Without the terminator "<B" would match "<BLOCKQUOTE>"; here the next byte is "L" and the
    // tag is refused.
    return next == ' ' || next == '>';
}

// `pattern` with `mask` applied to the data ("\xFF" compares, "\x00" ignores).
bool Masked(std::string_view data, std::string_view pattern, std::string_view mask) {
    if (data.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // The mask is applied to the data alone, so the pattern must hold zero wherever the mask
        // does, and the mask must be at least as long as the pattern.
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pattern[i])) {
            return false;
        }
    }
    return true;
}

struct Exact {
    std::string_view prefix;
    std::string_view type;
};

// Keeps the full length of a literal with NUL bytes. Converted from a plain pointer,
// "\x00\x00\x01\x00" would become an empty prefix, which every input starts with.
constexpr std::string_view operator""_b(const char* s, std::size_t n) {
    return std::string_view(s, n);
}

}  // namespace

MimeTypes::MimeTypes() {
    types_ = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".eot", "application/vnd.ms-fontobject"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".ogg", "audio/ogg"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".swf", "application/x-shockwave-flash"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".wav", "audio/wav"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
}

void MimeTypes::Add(std::string ext, std::string type) {
    // The key is stored as given. One registered with capitals is found only by that exact
    // spelling, since the second lookup in ByExtension uses lower case.
    types_[std::move(ext)] = std::move(type);
}

std::string MimeTypes::ByExtension(std::string_view ext) const {
    if (ext.empty()) return "";
    // std::less<> in the map type lets find take the string_view directly; a string is built only
    // after a miss, as for ".PNG".
    if (auto it = types_.find(ext); it != types_.end()) return it->second;
    std::string lower(ext);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = types_.find(lower); it != types_.end()) return it->second;
    return "";
}

std::string DetectContentType(std::string_view data) {
    if (data.size() > 512) data = data.substr(0, 512);

    // Whitespace is skipped for the markup checks only. `data` stays whole because the signatures
    // below count from its very first byte.
    std::string_view text = data;
    while (!text.empty() && IsWhitespace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    static constexpr std::array<std::string_view, 17> kHtmlTags = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    for (auto tag : kHtmlTags) {
        if (HtmlSignature(text, tag)) return "text/html; charset=utf-8";
    }
    if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

    static constexpr Exact kExact[] = {
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {"\xFE\xFF", "text/plain; charset=utf-16be"},
        {"\xFF\xFE", "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
        {"\x00\x00\x01\x00"_b, "image/x-icon"},
        {"\x00\x00\x02\x00"_b, "image/x-icon"},
        {"BM", "image/bmp"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"ID3", "audio/mpeg"},
        {"OggS\x00"_b, "application/ogg"},
        {"MThd\x00\x00\x00\x06"_b, "audio/midi"},
        {"\x1A\x45\xDF\xA3", "video/webm"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {"Rar!\x1A\x07\x00"_b, "application/x-rar-compressed"},
        {"\x00\x61\x73\x6D"_b, "application/wasm"},
    };
    // This has to come before the binary scan: a PNG signature contains 0x1A and would end as
    // octet-stream there. No prefix in the table begins another, so the order of its entries does
    // not matter.
    for (const auto& e : kExact) {
        if (data.starts_with(e.prefix)) return std::string(e.type);
    }
    // Compares bytes 0 to 3 and 8 to 11 and ignores the chunk size between them, which differs
    // from file to file.
    constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b;
    // This pattern has 14 bytes, two more than kRiffMask covers, hence its own mask.
    if (Masked(data, "RIFF\x00\x00\x00\x00WEBPVP"_b,
               "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"_b)) {
        return "image/webp";
    }
    if (Masked(data, "RIFF\x00\x00\x00\x00WAVE"_b, kRiffMask)) return "audio/wave";
    // The literal is split because a hex escape takes in every hex digit that follows: "\x00AVI"
    // would read the "A" as part of the escape. "WAVE" above needs no split.
    if (Masked(data,
               "RIFF\x00\x00\x00\x00"
               "AVI "_b,
               kRiffMask))
        return "video/avi";
    if (Masked(data,
               "FORM\x00\x00\x00\x00"
               "AIFF"_b,
               kRiffMask))
        return "audio/aiff";

    // Empty data matches nothing above and has no byte to scan, so it comes out as plain text.
    for (char c : data) {
        if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

// Searching only the last element keeps the dot of "v1.2/readme" from counting. "a.tar.gz" gives
// ".gz", and ".profile" is all extension. The result points into `path` and is valid only as long
// as that text is.
std::string_view Extension(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

}  // namespace quodex::web
