// Whom a request is taken to come from: the connection's peer, or the client a trusted proxy
// names in X-Forwarded-For.
#include "webserver/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quodex::web {
namespace {

// For lists that are expected to parse. A failure is recorded with the parser's text, and the test
// goes on with the value it got.
TrustedProxies Proxies(const std::vector<std::string>& entries) {
    auto parsed = TrustedProxies::Parse(entries);
    EXPECT_FALSE(parsed.err) << parsed.err.text();
    return parsed.value;
}

TEST(TrustedProxiesTest, ParsesAddressesAndNetworksAndRefusesTheRest) {
    struct Case {
        std::string entry;
        bool valid;
    };
    // The longest valid prefix depends on the family, so /33 fails for IPv4 and /129 for IPv6.
    // Host names are refused, as are an empty prefix and a second slash.
    const Case cases[] = {
        {"127.0.0.1", true},   {"::1", true},          {"10.0.0.0/8", true},   {"fd00::/8", true},
        {"0.0.0.0/0", true},   {"10.0.0.0/33", false}, {"fd00::/129", false},  {"10.0.0.0/", false},
        {"10.0.0.0/x", false}, {"proxy.lan", false},   {"10.0.0.256", false},  {"", false},
        {"10.0.0.0/8/8", false},
    };
    for (const auto& c : cases) {
        // Parses one entry at a time, so that a bad entry cannot hide the result of another.
        auto parsed = TrustedProxies::Parse({c.entry});
        EXPECT_EQ(!parsed.err, c.valid) << c.entry;
        if (!c.valid) {
            // The message must quote the entry exactly as written, even when it is empty.
            EXPECT_EQ(parsed.err.text(), "TrustedProxies: \"" + c.entry + "\" is not an address or a network");
        }
    }
}

TEST(TrustedProxiesTest, MatchesByNetworkAndFamily) {
    TrustedProxies proxies = Proxies({"10.1.2.3", "192.168.0.0/23", "fd00:1::/32"});
    struct Case {
        std::string address;
        bool trusted;
    };
    const Case cases[] = {
        {"10.1.2.3", true},           {"10.1.2.4", false},      {"192.168.0.7", true},
        {"192.168.1.255", true},      {"192.168.2.0", false},   {"fd00:1:ffff::9", true},
        {"fd00:2::1", false},         {"::ffff:10.1.2.3", true},  // an IPv4 peer on a dual-stack socket
        {"::ffff:192.168.2.1", false}, {"::10.1.2.3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxies.Contains(boost::asio::ip::make_address(c.address)), c.trusted) << c.address;
    }
    // A default-constructed list trusts nobody, not even loopback.
    EXPECT_TRUE(TrustedProxies().empty());
    EXPECT_FALSE(TrustedProxies().Contains(boost::asio::ip::make_address("127.0.0.1")));
}

TEST(BelieveClientTest, BelievesForwardedForOnlyFromTrustedProxies) {
    TrustedProxies proxies = Proxies({"127.0.0.1", "10.0.0.0/8"});
    struct Case {
        std::string name;
        std::string peer;
        // One element per header line. An empty vector means no header was sent, which leaves the
        // peer as the client; a single empty string is a header without a usable entry and gives
        // 0.0.0.0.
        std::vector<std::string_view> forwarded_for;
        std::string client;
        // Tells whether the header decided the result. It is true for the unknown address as well.
        bool forwarded;
    };
    const Case cases[] = {
        {"no header, untrusted peer", "203.0.113.9", {}, "203.0.113.9", false},
        {"no header, trusted peer", "127.0.0.1", {}, "127.0.0.1", false},
        {"untrusted peer claims loopback", "203.0.113.9", {"127.0.0.1"}, "203.0.113.9", false},
        {"proxy names the client", "127.0.0.1", {"198.51.100.7"}, "198.51.100.7", true},
        {"client-made entries left of the proxy's are ignored", "127.0.0.1",
         {"127.0.0.1, 198.51.100.7"}, "198.51.100.7", true},
        {"a chain of trusted proxies is walked", "127.0.0.1", {"198.51.100.7, 10.2.3.4"}, "198.51.100.7", true},
        {"several headers form one list", "127.0.0.1", {"198.51.100.7", "10.2.3.4"}, "198.51.100.7", true},
        {"spaces and tabs around entries", "127.0.0.1", {" 198.51.100.7 ,\t10.2.3.4 "}, "198.51.100.7", true},
        {"every entry trusted: the leftmost", "127.0.0.1", {"10.9.9.9, 10.2.3.4"}, "10.9.9.9", true},
        {"garbage behind trusted hops: unknown", "127.0.0.1", {"junk, 10.2.3.4"}, "0.0.0.0", true},
        {"garbage from the proxy itself: unknown, not the proxy", "127.0.0.1", {"unknown"}, "0.0.0.0", true},
        {"an empty header: unknown", "127.0.0.1", {""}, "0.0.0.0", true},
        {"garbage left of an untrusted client is never read", "127.0.0.1", {"junk, 198.51.100.7"}, "198.51.100.7",
         true},
        {"IPv6 client", "127.0.0.1", {"2001:db8::5"}, "2001:db8::5", true},
        {"IPv4-mapped client shown as IPv4", "127.0.0.1", {"::ffff:198.51.100.7"}, "198.51.100.7", true},
        {"IPv4-mapped trusted peer", "::ffff:127.0.0.1", {"198.51.100.7"}, "198.51.100.7", true},
        {"a port on the entry is not an address", "127.0.0.1", {"198.51.100.7:5000"}, "0.0.0.0", true},
    };
    for (const auto& c : cases) {
        BelievedClient got = BelieveClient(boost::asio::ip::make_address(c.peer), c.forwarded_for, proxies);
        // Comparing the printed form also checks that a mapped address has been turned into plain
        // IPv4.
        EXPECT_EQ(got.address.to_string(), c.client) << c.name;
        EXPECT_EQ(got.forwarded, c.forwarded) << c.name;
    }
}

TEST(BelieveClientTest, WithoutProxiesTheHeaderIsIgnored) {
    // Loopback is among the peers to show that it gets no trust of its own without an entry in the
    // list.
    for (const char* peer : {"127.0.0.1", "203.0.113.9", "::1"}) {
        BelievedClient got = BelieveClient(boost::asio::ip::make_address(peer), {"198.51.100.7"}, TrustedProxies());
        EXPECT_EQ(got.address.to_string(), peer);
        EXPECT_FALSE(got.forwarded);
    }
}

}  // namespace
}  // namespace quodex::web
