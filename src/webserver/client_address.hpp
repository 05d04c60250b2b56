#pragma once
// Whom a request comes from. Behind a reverse proxy every connection comes from the proxy, and
// only the proxy knows the client: its X-Forwarded-For is believed when, and only when, the
// connection comes from a proxy the administrator named. Anything else in that header is the
// client's own word and changes nothing.
#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "util/address_list.hpp"
#include "util/error.hpp"

namespace quodex::web {

class TrustedProxies {
  public:
    // Addresses ("10.0.0.5", "::1") and networks ("10.0.0.0/8", "fd00::/8"). An entry that is
    // neither gives the error.
    static Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

    bool empty() const { return list_.empty(); }
    bool Contains(const boost::asio::ip::address& address) const;

  private:
    util::AddressList list_;
};

// IPv4-mapped IPv6 addresses as plain IPv4 ("::ffff:127.0.0.1" is 127.0.0.1).
boost::asio::ip::address PlainAddress(const boost::asio::ip::address& address);

struct BelievedClient {
    boost::asio::ip::address address;
    bool forwarded = false;  // taken from X-Forwarded-For rather than from the connection
};

// The client of a request that came on a connection from `peer` with these X-Forwarded-For
// values (each header's value, in the order received). The list is walked from its right end,
// the hop nearest to us: while the hop that handed the request on is a trusted proxy, the entry
// it added names the hop before it. The first hop that is not trusted is the client; when every
// entry is trusted, the leftmost is. An entry on the way that is not an address makes the
// client unknown: 0.0.0.0, which is neither loopback nor a proxy. A trusted peer that sends no
// X-Forwarded-For is the client itself.
BelievedClient BelieveClient(const boost::asio::ip::address& peer, const std::vector<std::string_view>& forwarded_for,
                             const TrustedProxies& proxies);

}  // namespace quodex::web
