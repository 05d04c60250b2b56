/*
 * Turns configured addresses and networks into a family, 16 bytes and a prefix length, then checks
 * a client's address against them. Parse and Contains read addresses through the same helper, so
 * both sides have the same byte layout. An empty list matches nobody.
 */
#include "util/address_list.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace quodex::util {
namespace {

// Reads `text` as an IPv4 or IPv6 address; false when it is neither.
bool ReadAddress(std::string_view text, bool& v6, std::array<std::uint8_t, 16>& bytes) {
    // inet_pton needs a terminated string, which a view does not promise.
    std::string s(text);
    bytes.fill(0);
    if (::inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) {
        v6 = false;
        return true;
    }
    if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) {
        v6 = true;
        return true;
    }
    return false;
}

bool PrefixMatches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int bits) {
    int i = 0;
    for (; bits >= 8; bits -= 8, ++i) {
        if (a[i] != b[i]) return false;
    }
    // Needed for /128 as well, where `i` is now 16 and past the end of the arrays. A /0 gets here
    // at once and matches its whole family.
    if (bits == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

AddressList AddressList::Parse(const std::vector<std::string>& entries, std::vector<std::string>* rejected) {
    AddressList list;
    for (const auto& entry : entries) {
        std::string_view text = entry;
        std::string_view address = text;
        int prefix = -1;
        if (auto slash = text.find('/'); slash != std::string_view::npos) {
            address = text.substr(0, slash);
            std::string_view bits = text.substr(slash + 1);
            auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size()) prefix = -2;
        }
        Network n;
        bool ok = prefix != -2 && ReadAddress(address, n.v6, n.bytes);
        int max = n.v6 ? 128 : 32;
        if (ok && prefix == -1) prefix = max;
        if (!ok || prefix < 0 || prefix > max) {
            if (rejected != nullptr) rejected->push_back(entry);
            continue;
        }
        n.prefix = prefix;
        // An IPv4-mapped IPv6 entry ("::ffff:10.0.0.0/104") names IPv4 peers, which are shown
        // as plain IPv4.
        static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (n.v6 && n.prefix >= 96 && std::equal(kMapped, kMapped + 12, n.bytes.begin())) {
            std::array<std::uint8_t, 16> v4{};
            std::copy(n.bytes.begin() + 12, n.bytes.end(), v4.begin());
            n = Network{false, v4, n.prefix - 96};
        }
        list.networks_.push_back(n);
    }
    return list;
}

bool AddressList::Contains(std::string_view ip) const {
    Network peer;
    if (!ReadAddress(ip, peer.v6, peer.bytes)) return false;
    for (const auto& n : networks_) {
        if (n.v6 == peer.v6 && PrefixMatches(n.bytes, peer.bytes, n.prefix)) return true;
    }
    return false;
}

}  // namespace quodex::util
