// Static files over HTTP: which folder, content types, conditional and range requests, folders,
// and paths that try to leave the folder.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "portal_fixture.hpp"
#include "util/http_date.hpp"

namespace quodex::testing {
namespace {

// Fetches files from the portal's temporary folder over HTTP and compares status, headers and body
// with expected values. Get returns one parsed reply per request; where the exact bytes matter,
// RawExchange sends hand-written requests and the test reads the wire text, which SplitAnswers
// cuts into separate answers. Files and links that a test adds must be written before the request
// that asks for them. A session cookie decides which folder is searched, so one target can give
// two different bodies.
TEST_F(PortalTest, FilesComeFromThePortalOrTheUsersFolder) {
    std::string bob = LoginCookie("202", "4321");  // user 202 has a BaseDir of his own
    struct Case {
        std::string target, cookie, body;
    } cases[] = {
        {"/css/site.css", "", "base css"},
        {"/kivo/css/site.css", "", "base css"},
        {"/css/site.css", bob, "bob css"},
        {"/kivo/css/site.css", bob, "bob kivo css"},  // the prefix stays in a user's path
    };
    for (const auto& c : cases) {
        // Rows without a cookie are anonymous and expect the portal's copy; those with bob's
        // cookie expect the copies in his folder, where /css and /kivo/css hold different files.
        auto r = Get(c.target, {{"Cookie", c.cookie}});
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target << " " << c.cookie;
    }
    // No cookie from LoginCookie is sent here: the elastixSession cookie alone is enough to select
    // bob's folder.
    EXPECT_EQ(Get("/css/site.css", {{"Cookie", "elastixSession=bobsess"}}).body, "bob css");
}

TEST_F(PortalTest, ContentTypesAndFolders) {
    struct Case {
        std::string target;
        int status;
        // /images/pic has no extension to go by, yet image/png is expected; its content opens with
        // the eight-byte PNG signature.
        std::string type;
        std::string body;
        // Redirects are relative to the requested path: from /css/sub, "sub/" leads to /css/sub/,
        // and from /css/sub/index.html, "./" leads to that same folder. A query must survive the
        // redirect, as in "list/?q=1". Rows with an empty string expect no Location.
        std::string location;
    } cases[] = {
        {"/js/data.json", 200, "application/json; charset=utf-8", "{\"a\":1}", ""},
        {"/css/site.css", 200, "text/css; charset=utf-8", "base css", ""},
        {"/images/pic", 200, "image/png", std::string("\x89PNG\r\n\x1a\n0000", 12), ""},
        {"/js/nothing.js", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
        {"/css/sub/", 200, "text/html; charset=utf-8", "<html>sub index</html>", ""},
        {"/css/sub", 301, "", "", "sub/"},
        {"/css/sub/index.html", 301, "", "", "./"},
        // A folder without an index.html is not listed.
        {"/css/list/?q=1", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
        {"/css/list/b/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
        {"/css/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
        {"/css/list?q=1", 301, "", "", "list/?q=1"},
    };
    for (const auto& c : cases) {
        auto r = Get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.headers["content-type"], c.type) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.headers["location"], c.location) << c.target;
    }
    // HEAD must announce the length a GET would send, ten bytes for digits.txt, while the body
    // stays empty.
    auto head = Get("/js/digits.txt", {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], "10");
    EXPECT_EQ(head.body, "");
}

TEST_F(PortalTest, ConditionalAndRangeRequests) {
    struct stat st {};
    // The expected dates come from the file's real modification time, so they hold whenever the
    // fixture wrote it. Without a successful stat the time would stay zero and the comparisons
    // below would mean nothing.
    ASSERT_EQ(::stat((dir.path() / "web/js/digits.txt").c_str(), &st), 0);
    const std::string modified = util::FormatHttpDate(st.st_mtime);
    // HTTP dates count whole seconds, so the stale date has to lie at least a second back; a
    // minute is plainly different.
    const std::string earlier = util::FormatHttpDate(st.st_mtime - 60);

    auto full = Get("/js/digits.txt");
    EXPECT_EQ(full.headers["last-modified"], modified);
    EXPECT_EQ(full.headers["accept-ranges"], "bytes");

    struct Case {
        const char* name;
        HttpHeaders headers;
        // Positions are inclusive and start at 0 in the ten-byte file: bytes=2-5 gives four bytes,
        // and bytes=-3 gives the last three, 7 to 9. A start of 10 is one past the last byte and
        // gives 416, while 0-9,0-9 asks for 20 bytes of a 10-byte file and gets the whole file
        // with 200.
        int status;
        std::string body;
        std::string content_range;
    } cases[] = {
        {"not modified", {{"If-Modified-Since", modified}}, 304, "", ""},
        {"modified since", {{"If-Modified-Since", earlier}}, 200, "0123456789", ""},
        {"unmodified since earlier", {{"If-Unmodified-Since", earlier}}, 412, "", ""},
        {"one range", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
        {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        {"open end", {{"Range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
        {"invalid", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
        {"past the end", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"ranges larger than the file", {{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", ""},
        {"If-Range holds", {{"Range", "bytes=0-1"}, {"If-Range", modified}}, 206, "01", "bytes 0-1/10"},
        {"If-Range stale", {{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        auto r = Get("/js/digits.txt", c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(r.headers["content-range"], c.content_range) << c.name;
    }

    auto multi = Get("/js/digits.txt", {{"Range", "bytes=0-1,4-5"}});
    EXPECT_EQ(multi.status, 206);
    std::string type = multi.headers["content-type"];
    const std::string prefix = "multipart/byteranges; boundary=";
    // Must hold before the next line: substr throws when the type is shorter than the prefix.
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    // The server chooses the boundary, so the expected body is built from the one it announced.
    std::string boundary = type.substr(prefix.size());
    // A blank line parts each range's own headers from its two bytes, and the last boundary
    // carries a trailing "--" that ends the body.
    EXPECT_EQ(multi.body,
              "--" + boundary +
                  "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                  "\r\n--" +
                  boundary +
                  "\r\nContent-Range: bytes 4-5/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45"
                  "\r\n--" +
                  boundary + "--\r\n");
    // The length covers boundaries and part headers too, not just the four bytes taken from the
    // file.
    EXPECT_EQ(multi.headers["content-length"], std::to_string(multi.body.size()));
}

struct WireAnswer {
    int status = 0;
    std::string type, body;
};

// The answers on one kept-alive connection, each cut off where its Content-Length says; what
// follows the last one is returned in `rest`.
std::vector<WireAnswer> SplitAnswers(std::string_view wire, std::string* rest) {
    std::vector<WireAnswer> out;
    std::size_t end = 0;
    // Stops as soon as the remaining text does not begin with a status line or its headers are
    // incomplete. A single surplus byte after a body therefore ends the splitting, and the
    // remainder shows up in rest.
    while (wire.starts_with("HTTP/1.1 ") && (end = wire.find("\r\n\r\n")) != std::string_view::npos) {
        WireAnswer a;
        // "HTTP/1.1 " is nine characters long, so the three-digit status starts at index 9.
        a.status = std::atoi(std::string(wire.substr(9, 3)).c_str());
        std::size_t length = 0;
        // The two extra characters keep the line break of the last header, so the search for a
        // line end in the loop below succeeds for that line as well.
        const std::string_view head = wire.substr(0, end + 2);
        for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
            const std::size_t stop = head.find("\r\n", at);
            const std::string_view line = head.substr(at, stop - at);
            // Moves on before the colon check; otherwise the continue for a line without a colon
            // would loop forever on it.
            at = stop + 2;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string name(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            // Without this header the length stays 0, so a body that follows is left over and
            // stops the outer loop.
            if (::strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(std::string(value));
            if (::strcasecmp(name.c_str(), "Content-Type") == 0) a.type = value;
        }
        // A body shorter than announced is not counted as an answer; its headers and partial body
        // stay in rest.
        if (wire.size() < end + 4 + length) break;
        a.body = std::string(wire.substr(end + 4, length));
        out.push_back(std::move(a));
        wire.remove_prefix(end + 4 + length);
    }
    *rest = std::string(wire);
    return out;
}

// A file answer ends where its Content-Length says, whatever its form and size: a byte more would
// be read by the client as the start of the answer to its next request on the connection (a
// stylesheet's headers taken for those of the script asked for next).
TEST_F(PortalTest, FileAnswersEndWhereTheirLengthSays) {
    std::string large(40000, 'x');  // more than one piece read from the file
    // Every hundredth byte is a letter that steps through the alphabet, so data from a wrong
    // offset shows unless it is off by a multiple of 2600. Offset 16000, where the range case
    // starts, holds 'e', since 160 % 26 is 4.
    for (std::size_t i = 0; i < large.size(); i += 100) large[i] = static_cast<char>('a' + i / 100 % 26);
    dir.Write("web/js/large.js", large);
    struct Case {
        std::string target, range;
        int status;
        std::string type, body;  // type "" for a multipart answer, whose body is not compared
    } cases[] = {
        {"/css/site.css", "", 200, "text/css; charset=utf-8", "base css"},
        {"/js/large.js", "", 200, "text/javascript; charset=utf-8", large},
        {"/js/digits.txt", "bytes=2-5", 206, "text/plain; charset=utf-8", "2345"},
        {"/js/large.js", "bytes=16000-20000", 206, "text/javascript; charset=utf-8", large.substr(16000, 4001)},
        {"/js/digits.txt", "bytes=0-1,4-5", 206, "", ""},
        {"/js/data.json", "", 200, "application/json; charset=utf-8", "{\"a\":1}"},
    };
    std::string requests;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        requests += "GET " + cases[i].target + " HTTP/1.1\r\nHost: x\r\n";
        if (!cases[i].range.empty()) requests += "Range: " + cases[i].range + "\r\n";
        // Closing is asked for in the last request alone; asked for earlier, it would end the
        // connection before the later requests were answered.
        if (i + 1 == std::size(cases)) requests += "Connection: close\r\n";
        requests += "\r\n";
    }
    std::string rest;
    auto answers = SplitAnswers(RawExchange(port(), requests), &rest);
    std::string seen;
    for (const auto& a : answers) seen += std::to_string(a.status) + " " + a.type + "\n";
    // Must hold before answers are matched to cases by index. The message lists the answers that
    // were recognised and the start of the text where splitting stopped.
    ASSERT_EQ(answers.size(), std::size(cases)) << seen << "then: " << rest.substr(0, 200);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(answers[i].status, c.status) << c.target << " " << c.range;
        if (c.type.empty()) {
            // The boundary differs from what a table could hold, so just the start of the type is
            // compared.
            EXPECT_EQ(answers[i].type.rfind("multipart/byteranges; boundary=", 0), 0u) << answers[i].type;
        } else {
            EXPECT_EQ(answers[i].type, c.type) << c.target << " " << c.range;
            EXPECT_EQ(answers[i].body, c.body) << c.target << " " << c.range;
        }
    }
    // Catches surplus bytes after the last answer, which has no successor to expose them.
    EXPECT_EQ(rest, "");
}

// Links inside the folder may point anywhere within it; none leads out of it, whether it names
// a file, a folder or a folder's index.html.
TEST_F(PortalTest, SymbolicLinksDoNotLeadOutOfTheFolder) {
    namespace fs = std::filesystem;
    dir.Write("elsewhere/index.html", "<html>SECRET-INDEX</html>");
    dir.Write("elsewhere/file.txt", "SECRET-FILE");
    dir.Mkdir("web/css/withlink");
    // A relative link is resolved from the folder that holds it: two levels up from web/css is the
    // temporary folder, beside web.
    fs::create_symlink("../../outside.txt", dir.path() / "web/css/out.txt");
    fs::create_symlink(dir.path() / "outside.txt", dir.path() / "web/css/absolute.txt");
    fs::create_symlink("/etc/passwd", dir.path() / "web/css/passwd");
    fs::create_symlink("../../elsewhere", dir.path() / "web/css/outdir");
    // Here the folder itself lies inside web and just its index.html leads out, so checking the
    // requested folder is not enough.
    fs::create_symlink("../../../elsewhere/index.html", dir.path() / "web/css/withlink/index.html");
    fs::create_symlink("site.css", dir.path() / "web/css/in.css");
    fs::create_symlink("../js", dir.path() / "web/css/indir");
    // The target is a file the portal serves to others, but the limit is the folder of the user
    // who asks, so bob gets 404.
    fs::create_symlink("../../web/css/site.css", dir.path() / "bob/css/portal.css");  // out of bob's folder

    std::string bob = LoginCookie("202", "4321");
    struct Case {
        std::string target, cookie;
        int status;
        std::string body;
    } cases[] = {
        {"/css/out.txt", "", 404, "404 page not found\n"},
        {"/css/absolute.txt", "", 404, "404 page not found\n"},
        {"/css/passwd", "", 404, "404 page not found\n"},
        {"/css/outdir/file.txt", "", 404, "404 page not found\n"},
        {"/css/outdir/", "", 404, "404 page not found\n"},
        {"/css/withlink/", "", 404, "404 page not found\n"},
        {"/kivo/css/out.txt", "", 404, "404 page not found\n"},
        {"/css/portal.css", bob, 404, "404 page not found\n"},
        {"/css/in.css", "", 200, "base css"},
        {"/css/indir/digits.txt", "", 200, "0123456789"},
    };
    // Links leading out get the same 404 text as a missing file, while in.css and indir, which
    // stay within web, are followed.
    for (const auto& c : cases) {
        auto r = Get(c.target, {{"Cookie", c.cookie}});
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

TEST_F(PortalTest, PathsThatTryToLeaveTheFolder) {
    std::string cookie = LoginCookie("201", "pw201");
    // The targets spell the way out as plain dots, as %2e and %2f, as backslashes (%5c) and with
    // doubled encoding, where %252e decodes once to %2e. In site.css%00.png a path cut at the zero
    // byte would name an existing file.
    for (const char* target :
         {"/css/../../outside.txt", "/css/%2e%2e/%2e%2e/outside.txt", "/css/..%2f..%2foutside.txt",
          "/css/%2E%2E%2F%2E%2E%2Foutside.txt", "/kivo/css/..%2f..%2f..%2foutside.txt",
          "/css/..%5c..%5coutside.txt", "/css/site.css%00.png", "/images/%2e%2e%2f%2e%2e%2fsecret.php",
          "/css/%252e%252e/outside.txt"}) {
        for (const std::string& c : {std::string(), cookie}) {
            auto r = Get(target, {{"Cookie", c}});
            EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target << ": " << r.body;
            // Needed besides the text search: site.css served for the %00 target would contain no
            // SECRET, but its 200 would give it away.
            EXPECT_NE(r.status, 200) << target;
        }
    }
    // The same bytes on the wire, unaltered by any client.
    std::string raw = RawExchange(port(),
                                  "GET /css/..%2f..%2f..%2foutside.txt HTTP/1.1\r\nHost: x\r\n"
                                  "Connection: close\r\n\r\n");
    EXPECT_EQ(raw.find("SECRET"), std::string::npos) << raw;
}

}  // namespace
}  // namespace quodex::testing
