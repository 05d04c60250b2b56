// Who may read /health and /metrics without the administrator's session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/address_list.hpp"
#include "metrics/monitoring_routes.hpp"

namespace quodex::metrics {
namespace {

TEST(MonitoringAccess, LoopbackOrAnAllowedAddressOrNetwork) {
    const std::vector<std::string> allowed = {"192.0.2.10", "10.1.0.0/16", "2001:db8::/32", "172.16.5.0/23"};
    struct Case {
        bool loopback;
        const char* ip;
        std::vector<std::string> allowed;
        bool want;
    } cases[] = {
        {true, "127.0.0.1", {}, true},
        {true, "::1", {}, true},
        {false, "192.0.2.10", {}, false},
        {false, "192.0.2.10", allowed, true},
        {false, "192.0.2.11", allowed, false},
        {false, "10.1.255.3", allowed, true},
        {false, "10.2.0.1", allowed, false},
        {false, "172.16.4.200", allowed, true},  // a /23 spans two third octets
        {false, "172.16.6.1", allowed, false},
        {false, "2001:db8:ffff::1", allowed, true},
        {false, "2001:db9::1", allowed, false},
        {false, "::ffff:10.1.0.1", allowed, false},  // the server shows mapped peers as IPv4
        {false, "", allowed, false},
        {false, "192.0.2.10", {"0.0.0.0/0"}, true},
        {false, "192.0.2.10", {"192.0.2.10/33", "bogus", "192.0.2.0/x", "/24"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MayReadWithoutSession(c.loopback, c.ip, c.allowed), c.want) << c.ip << " loopback " << c.loopback;
}

TEST(MonitoringAccess, EntriesThatAreNoAddressAreNamed) {
    std::vector<std::string> rejected;
    auto list = util::AddressList::Parse({"10.0.0.0/8", "bogus", "10.0.0.1/40", "::/0", "1.2.3.4/", "fe80::1/129"}, &rejected);
    EXPECT_EQ(rejected, (std::vector<std::string>{"bogus", "10.0.0.1/40", "1.2.3.4/", "fe80::1/129"}));
    EXPECT_TRUE(list.Contains("10.200.0.1"));
    EXPECT_TRUE(list.Contains("fe80::1"));
    EXPECT_FALSE(list.Contains("11.0.0.1"));
}

// Peers are shown as plain IPv4; an entry written in the IPv4-mapped IPv6 form must still match
// them, and only the network it names.
TEST(MonitoringAccess, MappedEntriesNameIPv4Peers) {
    auto list = util::AddressList::Parse({"::ffff:192.0.2.0/120", "::ffff:198.51.100.7"});
    struct Case {
        const char* ip;
        bool want;
    } cases[] = {{"192.0.2.9", true}, {"192.0.3.9", false}, {"198.51.100.7", true}, {"198.51.100.8", false}};
    for (const auto& c : cases) EXPECT_EQ(list.Contains(c.ip), c.want) << c.ip;
}

}  // namespace
}  // namespace quodex::metrics
