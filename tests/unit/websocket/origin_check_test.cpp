/*
 * Feeds pairs of Origin and Host values to OriginAllowed, together with one fixed list of extra
 * origins, and expects a yes when the origin names the host and port being called or stands in the
 * list.
 */
#include "websocket/origin_check.hpp"

#include <gtest/gtest.h>

namespace quodex::websocket {
namespace {

TEST(OriginCheck, OwnHostAndPortOrAListedOrigin) {
    // The second entry ends in a slash that its test origin lacks, and one origin below has a
    // slash that the first entry lacks, so a trailing slash must not matter on either side. Letter
    // case must not matter either, but the port does: 444 on the listed app host is refused.
    const std::vector<std::string> listed = {"https://app.example.com", "capacitor://localhost/"};
    struct Case {
        const char* origin;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"http://pbx.example.com", "pbx.example.com", true},
        {"https://pbx.example.com", "pbx.example.com", true},  // behind a TLS proxy: both default
        {"http://PBX.example.com:8080", "pbx.example.com:8080", true},
        {"http://pbx.example.com:80", "pbx.example.com", true},
        {"http://pbx.example.com", "pbx.example.com:8080", false},
        {"http://pbx.example.com:8081", "pbx.example.com:8080", false},
        {"http://pbx.example.com.evil.example", "pbx.example.com", false},
        {"http://evil.example", "pbx.example.com", false},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"http://[::1]:8080", "[::2]:8080", false},
        {"https://app.example.com", "pbx.example.com", true},
        {"https://APP.example.com/", "pbx.example.com", true},
        {"capacitor://localhost", "pbx.example.com", true},
        {"https://app.example.com:444", "pbx.example.com", false},
        {"null", "pbx.example.com", false},
        {"/", "pbx.example.com", false},
        {"file:///home/user/page.html", "pbx.example.com", false},
        {"http://pbx.example.com", "", false},
        {"http://pbx.example.com", ":80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OriginAllowed(c.origin, c.host, listed), c.allowed) << c.origin << " / " << c.host;
}

}  // namespace
}  // namespace quodex::websocket
