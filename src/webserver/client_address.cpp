/*
 * Works out which address a request came from when proxies stand in front of the server.
 * BelieveClient starts from the connection's peer and walks the forwarded hops from the nearest
 * back, as long as each address is in the TrustedProxies list. Addresses pass through PlainAddress
 * first, so an IPv4 address and its IPv6-mapped form compare equal.
 */
#include "webserver/client_address.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <charconv>

namespace quodex::web {
namespace net = boost::asio;

namespace {

std::string_view TrimHop(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// `out` is meaningful only when this returns true.
bool ParseAddress(std::string_view text, net::ip::address& out) {
    boost::system::error_code ec;
    out = net::ip::make_address(std::string(text), ec);
    if (ec) return false;
    out = PlainAddress(out);
    return true;
}

}  // namespace

// "::ffff:a.b.c.d" becomes "a.b.c.d"; other addresses come back unchanged.
net::ip::address PlainAddress(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

// One bad entry refuses the whole list, and the error names the first.
Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
    TrustedProxies proxies;
    std::vector<std::string> rejected;
    proxies.list_ = util::AddressList::Parse(entries, &rejected);
    if (!rejected.empty())
        return Error::New("TrustedProxies: \"" + rejected.front() + "\" is not an address or a network");
    return proxies;
}

bool TrustedProxies::Contains(const net::ip::address& address) const {
    return list_.Contains(PlainAddress(address).to_string());
}

BelievedClient BelieveClient(const net::ip::address& peer, const std::vector<std::string_view>& forwarded_for,
                             const TrustedProxies& proxies) {
    BelievedClient client{PlainAddress(peer), false};
    // A peer that is not a listed proxy could have written anything into the header, so it is not
    // read.
    if (!proxies.Contains(client.address)) return client;
    // Every entry in order; several headers count as one list joined with commas.
    std::vector<std::string_view> hops;
    for (std::string_view value : forwarded_for) {
        while (true) {
            auto comma = value.find(',');
            // An empty element stays in as an empty hop, which fails to parse if the walk reaches
            // it.
            hops.push_back(TrimHop(value.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    // Each proxy appends at the end, so the right is nearest. With listed proxies P1 as peer and
    // P2, "A, B, P2" passes P2 and stops at B; A is only B's claim. If all hops are proxies, the
    // leftmost is the result.
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        net::ip::address hop;
        if (!ParseAddress(*it, hop)) {
            // Nobody can say who sent this; the proxy's own address (perhaps loopback) would
            // give the unknown client the proxy's rights.
            return {net::ip::address_v4::any(), true};
        }
        client = {hop, true};
        if (!proxies.Contains(hop)) break;
    }
    return client;
}

}  // namespace quodex::web
