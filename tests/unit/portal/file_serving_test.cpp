// The pure parts of the static file server: relative paths, folder containment, byte ranges,
// conditional requests and content types.
#include <gtest/gtest.h>

#include "webserver/content_type.hpp"
#include "webserver/http_ranges.hpp"
#include "webserver/static_files.hpp"

// Cases name only the headers they send; GCC 12 still warns about the others in C++.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quodex::web {
namespace {

// The expected paths are relative to the base after both have been cleaned of doubled slashes and
// "." parts. A shared text prefix is not enough: /kivox/css is not inside /kivo. A target equal to
// the base gives ".". A relative base with an absolute target fails, and so does ".." with "a",
// because the name of the current folder is not known.
TEST(Rel, InsideTheBaseOnly) {
    struct Case {
        std::string base, target;
        std::string rel;  // "" when an error is expected
    } cases[] = {
        {"/kivo", "/kivo/css/a.css", "css/a.css"},
        {"/kivo", "/kivo", "."},
        {"/kivo/", "/kivo//css/./a.css", "css/a.css"},
        {"/", "/css/a.css", "css/a.css"},
        {"/kivo", "/kivox/css", ""},
        {"/kivo", "/css/a.css", ""},
        {"/kivo/css", "/kivo", ""},
        {"kivo", "/kivo/css", ""},
        {"../a", "../a/b", "b"},
        {"..", "a", ""},
        {"a", "a/b/c", "b/c"},
        {"", "a", "a"},
    };
    for (const auto& c : cases) {
        auto r = Rel(c.base, c.target);
        // An empty rel can mark an expected error because a successful result is never empty here;
        // the base itself comes out as ".".
        if (c.rel.empty()) {
            EXPECT_EQ(r.err.text(), "Rel: can't make " + c.target + " relative to " + c.base)
                << c.base << " " << c.target;
        } else {
            EXPECT_EQ(r.value, c.rel) << c.base << " " << c.target;
            EXPECT_FALSE(r.err);
        }
    }
}

TEST(JoinInside, NeverLeavesTheFolder) {
    EXPECT_EQ(JoinInside("/srv/web", "css/a.css").value, "/srv/web/css/a.css");
    // A leading slash does not make the second path replace the folder; it is joined below it,
    // with a single slash between them.
    EXPECT_EQ(JoinInside("/srv/web/", "/kivo/css/a.css").value, "/srv/web/kivo/css/a.css");
    EXPECT_EQ(JoinInside("/srv/web", ".").value, "/srv/web");
    // The path "a/.." would lead back to the folder itself and is refused all the same, as is any
    // other path here with a ".." part. The last string is given its length of 3, since otherwise
    // it would end at the zero byte and be just "a".
    for (std::string bad : {std::string(".."), std::string("../etc/passwd"), std::string("css/../../x"),
                            std::string("a/.."), std::string("a\0b", 3)}) {
        EXPECT_TRUE(JoinInside("/srv/web", bad).err) << bad;
    }
}

TEST(ParseRange, Forms) {
    using O = ParsedRanges::Outcome;
    struct Case {
        std::string header;
        O outcome;
        // Both ends of a range in the header are inclusive, so bytes=2-5 becomes start 2 and
        // length 4.
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // start, length
    } cases[] = {
        {"", O::kOk, {}},
        {"bytes=0-0", O::kOk, {{0, 1}}},
        {"bytes=2-5", O::kOk, {{2, 4}}},
        {"bytes=5-", O::kOk, {{5, 5}}},
        {"bytes=-3", O::kOk, {{7, 3}}},
        {"bytes=-30", O::kOk, {{0, 10}}},
        {"bytes=8-100", O::kOk, {{8, 2}}},
        {"bytes= 0-1 , 4-5,", O::kOk, {{0, 2}, {4, 2}}},
        {"bytes=10-", O::kNoOverlap, {}},
        {"bytes=10-20,12-", O::kNoOverlap, {}},
        {"bytes=10-,0-1", O::kOk, {{0, 2}}},
        {"bytes=5-2", O::kInvalid, {}},
        {"bytes=x-2", O::kInvalid, {}},
        {"bytes=1", O::kInvalid, {}},
        {"bytes=-", O::kInvalid, {}},
        {"bytes=+1-2", O::kInvalid, {}},
        {"items=0-1", O::kInvalid, {}},
    };
    for (const auto& c : cases) {
        // With 10 bytes the last position is 9. So bytes=8-100 is cut to start 8, length 2, and
        // bytes=-30 asks for more than there is and gives all 10 bytes. A range starting at 10
        // overlaps nothing, but it fails the request only if no other range does overlap.
        ParsedRanges p = ParseRange(c.header, 10);
        EXPECT_EQ(p.outcome, c.outcome) << c.header;
        std::vector<std::pair<std::int64_t, std::int64_t>> got;
        for (const auto& r : p.ranges) got.emplace_back(r.start, r.length);
        // The ranges are compared only for kOk; for the other outcomes the test leaves their
        // content open.
        if (c.outcome == O::kOk) {
            EXPECT_EQ(got, c.ranges) << c.header;
        }
    }
    // The header needs the last position and not the length: 2 + 4 - 1 = 5.
    EXPECT_EQ((ByteRange{2, 4}.ContentRange(10)), "bytes 2-5/10");
}

TEST(CheckConditions, ModificationTimeRules) {
    using A = ConditionOutcome::Answer;
    // The file time has whole seconds, and the dates below are equal to it, one second earlier and
    // one second later, to pin the comparison at its edge.
    const std::int64_t modified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
    // This is the older date form with a two-digit year, which must be understood as well as the
    // usual one.
    const std::string after = "Sunday, 06-Nov-94 08:49:38 GMT";
    struct Case {
        const char* name;
        Conditions c;
        A answer;
        // The Range header that still applies. It is empty when none was sent, or when If-Range
        // did not match and the whole file has to be served.
        std::string range;
    } cases[] = {
        {"none", {}, A::kServe, ""},
        {"IMS at", {.if_modified_since = at}, A::kNotModified, ""},
        {"IMS after (asctime)", {.if_modified_since = "Sun Nov  6 08:49:38 1994"}, A::kNotModified, ""},
        {"IMS before", {.if_modified_since = before}, A::kServe, ""},
        {"IMS garbage", {.if_modified_since = "yesterday"}, A::kServe, ""},
        {"IMS on POST", {.get_or_head = false, .if_modified_since = at}, A::kServe, ""},
        {"IUS before", {.if_unmodified_since = before}, A::kPreconditionFailed, ""},
        {"IUS after", {.if_unmodified_since = after}, A::kServe, ""},
        {"If-Match *", {.if_match = "*", .if_unmodified_since = before}, A::kServe, ""},
        {"If-Match tag", {.if_match = "\"abc\""}, A::kPreconditionFailed, ""},
        {"If-None-Match *", {.if_none_match = "*"}, A::kNotModified, ""},
        {"If-None-Match * POST", {.get_or_head = false, .if_none_match = "*"}, A::kPreconditionFailed, ""},
        {"If-None-Match tag wins over IMS",
         {.if_none_match = "\"x\"", .if_modified_since = at},
         A::kServe,
         ""},
        {"range", {.range = "bytes=0-1"}, A::kServe, "bytes=0-1"},
        {"If-Range date", {.if_range = at, .range = "bytes=0-1"}, A::kServe, "bytes=0-1"},
        {"If-Range old date", {.if_range = before, .range = "bytes=0-1"}, A::kServe, ""},
        {"If-Range tag", {.if_range = "\"abc\"", .range = "bytes=0-1"}, A::kServe, ""},
    };
    for (const auto& c : cases) {
        // Entity tags take precedence over dates: If-Match "*" passes although If-Unmodified-Since
        // alone would fail, and an If-None-Match that does not match serves the file although
        // If-Modified-Since alone would give "not modified". A date that cannot be read is
        // ignored.
        ConditionOutcome o = CheckConditions(c.c, modified);
        EXPECT_EQ(o.answer, c.answer) << c.name;
        EXPECT_EQ(o.range, c.range) << c.name;
    }
}

TEST(ContentTypes, ByExtensionAndSniffed) {
    MimeTypes types;
    EXPECT_EQ(types.ByExtension(".css"), "text/css; charset=utf-8");
    EXPECT_EQ(types.ByExtension(".PNG"), "image/png");
    EXPECT_EQ(types.ByExtension(".json"), "application/json");
    // Adding a known extension replaces its type, so the same lookup gives a different answer
    // afterwards.
    types.Add(".json", "application/json; charset=utf-8");
    EXPECT_EQ(types.ByExtension(".json"), "application/json; charset=utf-8");
    EXPECT_EQ(types.ByExtension(".nothing"), "");
    EXPECT_EQ(types.ByExtension(""), "");
    // Only the last dot of the last path part counts, so the dot in the folder a.b gives no
    // extension.
    EXPECT_EQ(Extension("/a.b/c.tar.gz"), ".gz");
    EXPECT_EQ(Extension("/a.b/c"), "");

    struct Case {
        std::string data;
        std::string type;
    } cases[] = {
        {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"  \n<HTML>x", "text/html; charset=utf-8"},
        {"<p>x</p>", "text/html; charset=utf-8"},
        {"<pre>", "text/plain; charset=utf-8"},
        {"<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"\x89PNG\r\n\x1a\nrest", "image/png"},
        {"GIF89a...", "image/gif"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("PK\x03\x04", 4), "application/zip"},
        {"plain words\n", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {std::string("bin\0ary", 7), "application/octet-stream"},
    };
    // Leading blanks and letter case do not hide an HTML tag, but the tag name must be complete:
    // <p> is HTML and <pre> is not. A zero byte makes the data binary, and empty data counts as
    // text. Strings with zero bytes carry explicit lengths so that they are not cut short.
    for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
}

}  // namespace
}  // namespace quodex::web
