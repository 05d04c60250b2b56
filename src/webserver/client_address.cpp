#include "webserver/client_address.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <charconv>

namespace quodex::web {
namespace net = boost::asio;

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool ParseAddress(std::string_view text, net::ip::address& out) {
    boost::system::error_code ec;
    out = net::ip::make_address(std::string(text), ec);
    if (ec) return false;
    out = PlainAddress(out);
    return true;
}

std::array<std::uint8_t, 16> BytesOf(const net::ip::address& a) {
    std::array<std::uint8_t, 16> bytes{};
    if (a.is_v4()) {
        auto v4 = a.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
    } else {
        bytes = a.to_v6().to_bytes();
    }
    return bytes;
}

}  // namespace

net::ip::address PlainAddress(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
    TrustedProxies proxies;
    for (const std::string& entry : entries) {
        std::string_view text = entry;
        std::string_view address_text = text;
        std::string_view prefix_text;
        if (auto slash = text.find('/'); slash != std::string_view::npos) {
            address_text = text.substr(0, slash);
            prefix_text = text.substr(slash + 1);
        }
        net::ip::address address;
        bool ok = ParseAddress(address_text, address);
        Network network;
        if (ok) {
            network.v4 = address.is_v4();
            network.bytes = BytesOf(address);
            unsigned width = network.v4 ? 32 : 128;
            network.prefix = width;
            if (!prefix_text.empty() || text.find('/') != std::string_view::npos) {
                auto [end, ec] = std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(),
                                                 network.prefix);
                ok = ec == std::errc() && end == prefix_text.data() + prefix_text.size() && !prefix_text.empty() &&
                     network.prefix <= width;
            }
        }
        if (!ok) return Error::New("TrustedProxies: \"" + entry + "\" is not an address or a network");
        proxies.networks_.push_back(network);
    }
    return proxies;
}

bool TrustedProxies::Contains(const net::ip::address& address) const {
    net::ip::address plain = PlainAddress(address);
    const bool v4 = plain.is_v4();
    const auto bytes = BytesOf(plain);
    for (const Network& n : networks_) {
        if (n.v4 != v4) continue;
        unsigned full = n.prefix / 8;
        unsigned rest = n.prefix % 8;
        if (!std::equal(bytes.begin(), bytes.begin() + full, n.bytes.begin())) continue;
        if (rest != 0) {
            auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
            if ((bytes[full] & mask) != (n.bytes[full] & mask)) continue;
        }
        return true;
    }
    return false;
}

BelievedClient BelieveClient(const net::ip::address& peer, const std::vector<std::string_view>& forwarded_for,
                             const TrustedProxies& proxies) {
    BelievedClient client{PlainAddress(peer), false};
    if (!proxies.Contains(client.address)) return client;
    // Every entry in order; several headers count as one list joined with commas.
    std::vector<std::string_view> hops;
    for (std::string_view value : forwarded_for) {
        while (true) {
            auto comma = value.find(',');
            hops.push_back(Trim(value.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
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
