// The HTTP server's and the logins' limits as the main configuration sets them.
#include <gtest/gtest.h>

#include <string>

#include "configs/settings.hpp"
#include "support/temp_dir.hpp"
#include "webserver/http_server.hpp"

namespace quodex::web {
namespace {

using namespace std::chrono_literals;

// Writes a configuration file with the given lines at its end and loads it with a new Settings
// object, so that no value carries over from the case before. The lines follow directly after the
// [Quodex] entries and belong to that section.
configs::WebserverSettings Read(const testing::TempDir& dir, const std::string& lines) {
    for (const char* folder : {"web/images", "web/css", "web/js", "web/php", "web/templates"})
        dir.Mkdir(folder);
    dir.Write("quodex.cfg",
              "[Quodex]\nBaseDir = " + (dir.path() / "web").string() + "\nUsersConfFile = u.cfg\n" + lines);
    configs::Settings settings((dir.path() / "quodex.cfg").string());
    // Both reads return an error value that must be empty, so out-of-range numbers in a case must
    // not make the reading fail.
    EXPECT_FALSE(settings.ReadQuodexConfig());
    EXPECT_FALSE(settings.ReadWebserverConfig("/usr/bin/php-cgi"));
    // Returned by value, because settings is destroyed when the function ends.
    return *settings.webserver();
}

TEST(HttpServerLimitsFrom, TheSettingsOrTheirDefaults) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::string lines;
        // Expected values after reading. Zero is kept for both connection caps and for
        // LoginFreeFailures, but HttpIdleTimeout = 0 gives the default 30 and LoginMaxWait = 0
        // gives 900. A negative number, a word, or a header timeout of 2000000 also falls back to
        // the default of its own setting.
        long long total, per_address, idle, header, free_failures, max_wait;
    } cases[] = {
        {"defaults", "", 900, 64, 30, 10, 5, 900},
        {"all set",
         "HttpMaxConnections = 500\nHttpMaxConnectionsPerAddress = 20\nHttpIdleTimeout = 5\n"
         "HttpHeaderTimeout = 3\nLoginFreeFailures = 0\nLoginMaxWait = 60\n",
         500, 20, 5, 3, 0, 60},
        {"caps off", "HttpMaxConnections = 0\nHttpMaxConnectionsPerAddress = 0\n", 0, 0, 30, 10, 5, 900},
        {"out of range or not numbers",
         "HttpMaxConnections = -1\nHttpMaxConnectionsPerAddress = many\nHttpIdleTimeout = 0\n"
         "HttpHeaderTimeout = 2000000\nLoginFreeFailures = -3\nLoginMaxWait = 0\n",
         900, 64, 30, 10, 5, 900},
    };
    for (const auto& c : cases) {
        // Adds the case name to failures in the rest of the loop, since most checks print no name
        // themselves.
        SCOPED_TRACE(c.name);
        configs::WebserverSettings s = Read(dir, c.lines);
        EXPECT_EQ(s.HttpMaxConnections, c.total);
        EXPECT_EQ(s.HttpMaxConnectionsPerAddress, c.per_address);
        EXPECT_EQ(s.HttpIdleTimeout, c.idle);
        EXPECT_EQ(s.HttpHeaderTimeout, c.header);
        EXPECT_EQ(s.LoginFreeFailures, c.free_failures);
        EXPECT_EQ(s.LoginMaxWait, c.max_wait);

        HttpServerLimits limits = HttpServerLimitsFrom(s);
        // The conversion must carry the numbers over unchanged; a cap of 0 stays 0 and is not
        // replaced by a default.
        EXPECT_EQ(limits.max_connections, static_cast<std::size_t>(c.total));
        EXPECT_EQ(limits.max_connections_per_address, static_cast<std::size_t>(c.per_address));
        // The settings are plain numbers of seconds, while the limits are durations.
        EXPECT_EQ(limits.idle_timeout, std::chrono::seconds(c.idle));
        EXPECT_EQ(limits.header_timeout, std::chrono::seconds(c.header));
        // Compared with a default-constructed value, so the test holds if that default changes.
        EXPECT_EQ(limits.io_timeout, HttpServerLimits{}.io_timeout) << "not a setting";
    }
}

}  // namespace
}  // namespace quodex::web
