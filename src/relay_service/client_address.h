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

// The client's address as the limits count it (see addressKey): the peer, or when the peer is a trusted proxy,
// the right-most address of X-Forwarded-For that is not itself a trusted proxy.
std::string clientKey(const boost::asio::ip::address& peer, std::string_view forwardedFor,
                      const std::vector<AddressRange>& proxies);

}  // namespace kestrova::relay_service
