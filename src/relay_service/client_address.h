#pragma once
// Who a client is, for the limits: its address, or behind a proxy named on the command line, the address that
// proxy says it came from. X-Forwarded-For from anyone else is not believed.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::relay_service {

struct AddressRange {
  boost::asio::ip::address base;
  unsigned prefix = 0;
  bool contains(const boost::asio::ip::address& address) const;
};

// "127.0.0.1/32", "10.0.0.0/8", "::1/128" or a bare address (one host).
std::optional<AddressRange> parseAddressRange(std::string_view text);

bool trusted(const std::vector<AddressRange>& proxies, const boost::asio::ip::address& address);

// The client's address: the peer, or when the peer is a trusted proxy, the right-most address of X-Forwarded-For
// that is not itself a trusted proxy. `forwardedFor` is every X-Forwarded-For line of the request, in order,
// joined by commas (a proxy may add a line of its own rather than extend the client's).
boost::asio::ip::address clientAddress(const boost::asio::ip::address& peer, std::string_view forwardedFor,
                                       const std::vector<AddressRange>& proxies);
// The same as the limits count it (see addressKey).
std::string clientKey(const boost::asio::ip::address& peer, std::string_view forwardedFor,
                      const std::vector<AddressRange>& proxies);

// The network of `bits` leading bits an IPv6 address belongs to, as a name ("2001:0db8:12::/48"); an IPv4
// address (or an IPv4-mapped one) is named as itself.
std::string networkKey(const boost::asio::ip::address& address, unsigned bits);

}  // namespace kestrova::relay_service
