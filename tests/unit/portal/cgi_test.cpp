// The CGI environment of a request and the reading of a CGI program's answer.
#include "webserver/cgi_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "configs/config_file.hpp"
#include "support/log_capture.hpp"
#include "webserver/identity_digest.hpp"
#include "webserver/php_bridge.hpp"

namespace quodex::web {
namespace {

// Checks both directions of the portal's exchange with a CGI program: a request becomes
// environment variables, and the program's output becomes a status, headers and a body. The
// remaining tests cover the script name taken from a path and the two digests computed from
// configured keys. AsMap turns NAME=value entries into a map and fails on a repeated name, so the
// tests that go through it also prove the names unique. The tests share no state.
std::map<std::string, std::string> AsMap(const std::vector<std::string>& env) {
    std::map<std::string, std::string> out;
    for (const auto& kv : env) {
        // Only the first '=' separates name from value, because a value such as the query string
        // x=1&y=%2F contains more of them.
        auto eq = kv.find('=');
        // Has to run before the assignment below, which would overwrite the earlier entry and hide
        // the duplicate. It is an EXPECT because gtest's ASSERT macros do not compile in a
        // function that returns a value.
        EXPECT_EQ(out.count(kv.substr(0, eq)), 0u) << "twice: " << kv;
        out[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return out;
}

TEST(CgiEnvironment, StandardVariablesAndHeaders) {
    PortalRequest req;
    req.method = "POST";
    req.path = "/kivo/php/a b.php";
    req.raw_query = "x=1&y=%2F";
    req.host = "pbx.example:8080";
    req.remote_ip = "192.0.2.7";
    req.remote_port = 40123;
    // Repeated names in different case have to merge into one variable: cookies are joined with ";
    // ", other headers with ", ". Proxy must vanish, since many HTTP clients read HTTP_PROXY as
    // the proxy for their own outgoing requests.
    req.headers = {{"Host", "pbx.example:8080"},
                   {"Cookie", "a=1"},
                   {"X-Thing", "one"},
                   {"cookie", "b=2"},
                   {"x-thing", "two"},
                   {"Proxy", "http://evil:3128"},
                   {"Content-Type", "text/plain"},
                   {"Content-MD5", "forged"}};
    req.body = "hello";
    auto env = AsMap(CgiEnvironment(req, "/usr/bin:/bin"));
    // The complete environment, so an additional variable fails the test just as a missing one
    // does. The path appears twice in different forms: REQUEST_URI has the space encoded again as
    // %20, while SCRIPT_NAME keeps it decoded.
    std::map<std::string, std::string> want = {
        {"SERVER_SOFTWARE", "OSTREL-Kivo"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_METHOD", "POST"},
        {"QUERY_STRING", "x=1&y=%2F"},
        {"REQUEST_URI", "/kivo/php/a%20b.php?x=1&y=%2F"},
        {"PATH_INFO", ""},
        {"SCRIPT_NAME", "/kivo/php/a b.php"},
        {"SERVER_NAME", "pbx.example"},
        {"SERVER_PORT", "8080"},
        {"REMOTE_ADDR", "192.0.2.7"},
        {"REMOTE_HOST", "192.0.2.7"},
        {"REMOTE_PORT", "40123"},
        {"HTTP_HOST", "pbx.example:8080"},
        {"HTTP_COOKIE", "a=1; b=2"},
        {"HTTP_X_THING", "one, two"},
        {"HTTP_CONTENT_TYPE", "text/plain"},
        {"HTTP_CONTENT_MD5", "forged"},
        {"CONTENT_LENGTH", "5"},
        {"CONTENT_TYPE", "text/plain"},
        {"PATH", "/usr/bin:/bin"},
    };
    EXPECT_EQ(env, want) << "no HTTP_PROXY among them";

    // The same request without port, body and headers: the port falls back to 80, and an empty
    // body gives no CONTENT_LENGTH at all instead of "0".
    req.host = "pbx.example";
    req.body.clear();
    req.headers.clear();
    auto plain = AsMap(CgiEnvironment(req, ""));
    EXPECT_EQ(plain["SERVER_PORT"], "80");
    // Uses count() because operator[] would insert the name and make an absent variable look like
    // an empty one.
    EXPECT_EQ(plain.count("CONTENT_LENGTH"), 0u);
}

TEST(CgiEnvironment, LaterNamesWin) {
    // Vectors compare element by element, so the order of the result is checked as well as the
    // surviving values.
    auto env = DedupEnvironment({"A=1", "HTTP_CONTENT_MD5=forged", "B=2", "HTTP_CONTENT_MD5=ours", "A=3"});
    EXPECT_EQ(env, (std::vector<std::string>{"A=3", "HTTP_CONTENT_MD5=ours", "B=2"}));
}

TEST(ParseCgiResponse, Answers) {
    // Has to exist before the first case is parsed, or the refusal counted at the end would not be
    // captured.
    quodex::testing::LogCapture logs;
    // Rules behind the cases: lines may end in CRLF or LF, and the body is everything after the
    // first blank line, later blank lines included. Without a Status line the status is 200, or
    // 302 when there is a Location. A Status line sets the code and is not passed on as a header.
    // Output with no blank line, no headers, a malformed status, or none of Status, Location and
    // Content-Type is an error.
    struct Case {
        std::string output;
        int status;  // 0: an error is expected
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    } cases[] = {
        {"Content-type: text/html\r\n\r\n<p>hi</p>", 200, {{"Content-type", "text/html"}}, "<p>hi</p>"},
        {"Status: 404 Not Found\nContent-Type: text/plain\n\nNo input file specified.\n",
         404,
         {{"Content-Type", "text/plain"}},
         "No input file specified.\n"},
        {"Location: /elsewhere\r\n\r\n", 302, {{"Location", "/elsewhere"}}, ""},
        {"Status: 301\r\nLocation: http://x/\r\n\r\n", 301, {{"Location", "http://x/"}}, ""},
        {"X-A: 1\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Type: t\r\n\r\nbody\r\n\r\nmore",
         200,
         {{"X-A", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Content-Type", "t"}},
         "body\r\n\r\nmore"},
        // Framing belongs to the server; lines that could split the answer are dropped.
        {"Content-Type: t\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
         "X-Split: a\rInjected: b\r\nBad Name: x\r\nno colon\r\n\r\nok",
         200,
         {{"Content-Type", "t"}},
         "ok"},
        {"Content-Type: text/plain\r\n", 0, {}, ""},
        {"", 0, {}, ""},
        {"\r\nbody", 0, {}, ""},
        {"X-Only: 1\r\n\r\nbody", 0, {}, ""},
        {"Status: abc\r\nContent-Type: t\r\n\r\n", 0, {}, ""},
        {"Status: 20\r\nContent-Type: t\r\n\r\n", 0, {}, ""},
    };
    for (const auto& c : cases) {
        auto r = ParseCgiResponse(c.output);
        if (c.status == 0) {
            EXPECT_TRUE(r.err) << c.output;
            continue;
        }
        // Stops the whole test on an unexpected error, so the value of a failed parse is not
        // examined; the cases after it do not run either.
        ASSERT_FALSE(r.err) << c.output << ": " << r.err.text();
        EXPECT_EQ(r.value.status, c.status) << c.output;
        EXPECT_EQ(r.value.headers, c.headers) << c.output;
        EXPECT_EQ(r.value.body, c.body) << c.output;
    }
    // The bare CR inside the X-Split line makes the whole line refused, so neither X-Split nor
    // Injected reaches the headers, and the refusal is logged exactly once.
    EXPECT_EQ(logs.Count("(ParseCgiResponse) header line refused: X-Split"), 1u);
}

// The path is not resolved: ".." in the middle has no effect on the result, and as the last
// element it gives "/" instead of a name. Trailing slashes are ignored, so "/php/a.php/" still
// names a.php.
TEST(LastPathElement, OnlyTheLastElementNamesAScript) {
    struct Case {
        std::string path, element;
    } cases[] = {
        {"/php/a.php", "a.php"},  {"/php/sub/x.php", "x.php"}, {"/kivo/php/../../x.php", "x.php"},
        {"/admin/", "admin"},     {"write.php", "write.php"},  {"/php/..", "/"},
        {"/php/a.php/", "a.php"},
    };
    for (const auto& c : cases) EXPECT_EQ(LastPathElement(c.path), c.element) << c.path;
}

TEST(DigestKeys, ReadFromTheMainConfiguration) {
    // Adds the section header the options belong under. The text has to parse cleanly here, so an
    // error in the returned result comes from ReadDigestKeys and not from the parser.
    auto read = [](const std::string& lines) {
        auto file = configs::ConfigFile::Parse("[Quodex]\n" + lines);
        EXPECT_FALSE(file.err);
        return ReadDigestKeys(file.value);
    };
    auto ok = read("PhpMd5Key = 0123456789\nPhpMd5KeyTimeAt = 4\nPhpHashKey = xyz\n");
    ASSERT_FALSE(ok.err) << ok.err.text();
    EXPECT_EQ(ok.value.md5_key, "0123456789");
    EXPECT_EQ(ok.value.time_at, 4u);
    EXPECT_EQ(ok.value.hash_key, "xyz");

    // Each case spoils one option and leaves the others that are present valid, so the message can
    // only be about that one. The values sit just outside the limits: 9 characters instead of 10,
    // 11 where 10 is the highest, 4 characters instead of 3.
    struct Case {
        std::string lines, error;
    } cases[] = {
        {"PhpMd5KeyTimeAt = 4\nPhpHashKey = xyz\n", "(ReadDigestKeys) option not found: PhpMd5Key"},
        {"PhpMd5Key = 012345678\nPhpMd5KeyTimeAt = 4\nPhpHashKey = xyz\n",
         "(ReadDigestKeys) PhpMd5Key must be 10 characters long"},
        {"PhpMd5Key = 0123456789\nPhpMd5KeyTimeAt = 11\nPhpHashKey = xyz\n",
         "(ReadDigestKeys) PhpMd5KeyTimeAt must be a number from 0 to 10"},
        {"PhpMd5Key = 0123456789\nPhpMd5KeyTimeAt = 4\nPhpHashKey = wxyz\n",
         "(ReadDigestKeys) PhpHashKey must be 3 characters long"},
        {"PhpMd5Key = 0123456789\nPhpMd5KeyTimeAt = 4\n", "(ReadDigestKeys) option not found: PhpHashKey"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.lines).err.text(), c.error) << c.lines;
}

TEST(DigestKeys, EveryPartOfTheInputCounts) {
    // Filled by position: md5_key, time_at, hash_key. The lengths and the number keep to the
    // limits that ReadDigestKeys enforces.
    DigestKeys keys{"0123456789", 4, "xyz"};
    IdentityDigests base = ComputeIdentityDigests(keys, "201", "a.php", 1700000000);
    // 128 hexadecimal digits stand for 64 bytes.
    EXPECT_EQ(base.content_md5.size(), 128u);
    EXPECT_EQ(base.content_hash.size(), 128u);
    EXPECT_TRUE(std::all_of(base.content_md5.begin(), base.content_md5.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_NE(base.content_md5, base.content_hash);

    // Changing time_at from 4 to 5 alters content_md5 alone; content_hash must stay the same,
    // which shows that it does not depend on this setting.
    DigestKeys moved = keys;
    moved.time_at = 5;
    EXPECT_NE(ComputeIdentityDigests(moved, "201", "a.php", 1700000000).content_md5, base.content_md5);
    EXPECT_EQ(ComputeIdentityDigests(moved, "201", "a.php", 1700000000).content_hash, base.content_hash);
    EXPECT_NE(ComputeIdentityDigests(keys, "202", "a.php", 1700000000).content_md5, base.content_md5);
    EXPECT_NE(ComputeIdentityDigests(keys, "201", "b.php", 1700000000).content_hash, base.content_hash);
    // One second is enough to change both digests, so whoever recomputes them for comparison needs
    // the exact same timestamp.
    IdentityDigests later = ComputeIdentityDigests(keys, "201", "a.php", 1700000001);
    EXPECT_NE(later.content_md5, base.content_md5);
    EXPECT_NE(later.content_hash, base.content_hash);
}

}  // namespace
}  // namespace quodex::web
