// The portal's content policy admits no inline script or style: the pages shipped in web/ must
// not need any, or they would break in every browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace quodex::web {
namespace {

std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string WithoutPhpCode(const std::string& page) {
    std::string out;
    std::size_t pos = 0;
    while (pos < page.size()) {
        std::size_t open = page.find("<?", pos);
        out.append(page, pos, open == std::string::npos ? std::string::npos : open - pos);
        if (open == std::string::npos) break;
        std::size_t close = page.find("?>", open + 2);
        pos = close == std::string::npos ? page.size() : close + 2;
    }
    return out;
}

// What the policy would block, as it is written in markup.
const std::regex kInlineCode(
    R"re(<script(?![^>]*\bsrc=)[^>]*>|<style[\s>]|\sstyle\s*=|\son[a-z]+\s*=|javascript:)re",
    std::regex::icase);

TEST(BundledPages, NeedNoInlineCode) {
    // The pattern itself, on markup it must and must not flag.
    struct Case {
        const char* markup;
        bool inline_code;
    } cases[] = {
        {"<script>alert(1)</script>", true},
        {"<script type=\"module\">x()</script>", true},
        {"<script src=\"/js/app.js\"></script>", false},
        {"<style>p{}</style>", true},
        {"<p style=\"color:red\">", true},
        {"<body onload=\"go()\">", true},
        {"<a href=\"javascript:go()\">", true},
        {"<link rel=\"stylesheet\" href=\"/css/portal.css\">", false},
        {"<input name=\"online\">", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::regex_search(c.markup, kInlineCode), c.inline_code) << c.markup;

    const std::filesystem::path web = std::filesystem::path(QUODEX_SOURCE_DIR) / "web";
    int pages = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".html" && ext != ".php")) continue;
        ++pages;
        std::string text = Slurp(entry.path());
        // Only the markup a PHP page sends counts, not its code and comments.
        if (ext == ".php") text = WithoutPhpCode(text);
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, kInlineCode)) << entry.path() << ": " << m.str();
    }
    EXPECT_GE(pages, 5) << "the bundled pages were not found under " << web;
}

}  // namespace
}  // namespace quodex::web
