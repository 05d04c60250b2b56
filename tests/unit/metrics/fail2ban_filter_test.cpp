// The fail2ban filter the README gives, against the lines the logins really write.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/log.hpp"
#include "webserver/login_limiter.hpp"

namespace quodex {
namespace {

// The README's failregex with fail2ban's <HOST> made a named group.
std::string FilterFromReadme() {
    std::ifstream in(std::string(QUODEX_SOURCE_DIR) + "/README.md");
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("failregex = ");
        if (at == std::string::npos) continue;
        std::string regex = line.substr(at + 12);
        auto host = regex.find("<HOST>");
        if (host == std::string::npos) return "";
        return regex.replace(host, 6, R"((?P<host>\S+))");
    }
    return "";
}

TEST(Fail2banFilter, MatchesEveryFailedLoginLineAndTakesTheClientAddress) {
    std::string filter = FilterFromReadme();
    ASSERT_FALSE(filter.empty()) << "no failregex with <HOST> in the README";
    RE2 re(filter);
    ASSERT_TRUE(re.ok()) << re.error();

    std::vector<std::string> lines;
    log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    log::SetPrefix("Kivo: ");
    struct Case {
        const char* login;
        const char* address;
        const char* tried;
        bool journal;
    } cases[] = {
        {"LoginHandler", "192.0.2.7", "201", false},
        {"AdminLoginHandler", "2001:db8::7", "admin", false},
        {"XmlHandler", "198.51.100.9", "202", true},
        // A name made to look like another address: the line keeps the real one first.
        {"LoginHandler", "192.0.2.8", "x\" from 203.0.113.1 as \"y", false},
        {"LoginHandler", "192.0.2.9", "warning: (LoginHandler) failed login from 203.0.113.2 as ", true},
    };
    for (const auto& c : cases) {
        lines.clear();
        log::SetJournal(c.journal);
        web::LoginLimiter limiter;
        limiter.Failed(c.login, c.address, "", c.tried);
        ASSERT_EQ(lines.size(), 1u) << c.login;
        std::string host;
        EXPECT_TRUE(RE2::PartialMatch(lines[0], re, &host)) << lines[0];
        EXPECT_EQ(host, c.address) << lines[0];
    }

    // Lines that are not failed logins stay out.
    lines.clear();
    log::SetJournal(false);
    log::Line("Websocket: refused a connection from 192.0.2.7 with Origin http://x");
    log::Line("HTTP: the handler of /login failed: boom");
    for (const auto& l : lines) EXPECT_FALSE(RE2::PartialMatch(l, re)) << l;
    log::SetSink(nullptr);
    log::SetPrefix("");
}

}  // namespace
}  // namespace quodex
