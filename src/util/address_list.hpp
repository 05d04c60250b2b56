#pragma once
// A list of client addresses and networks ("192.0.2.7", "10.0.0.0/8", "2001:db8::/32") that a
// request's address is checked against.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quodex::util {

class AddressList {
  public:
    // Entries that are neither an address nor a network are left out and named in `rejected`
    // (when given), so the caller can say so once.
    static AddressList Parse(const std::vector<std::string>& entries, std::vector<std::string>* rejected = nullptr);

    // `ip` as the HTTP server shows it (IPv4-mapped IPv6 peers as plain IPv4). IPv4 entries match
    // IPv4 addresses only, IPv6 entries IPv6 addresses only.
    bool Contains(std::string_view ip) const;
    bool empty() const { return networks_.empty(); }

  private:
    struct Network {
        bool v6 = false;
        std::array<std::uint8_t, 16> bytes{};
        int prefix = 0;  // leading bits that must match
    };
    std::vector<Network> networks_;
};

}  // namespace quodex::util
