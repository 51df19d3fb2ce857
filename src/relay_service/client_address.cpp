/*
 * Decides which address a request is charged to and names it for the limits. The walk in
 * clientAddress asks trusted() about one hop after another, and trusted() compares leading bits
 * against the ranges read by parseAddressRange. Addresses are brought to their plain form before
 * they are compared, so a mapped IPv6 peer and its IPv4 form meet the same ranges and get the same
 * key.
 */
#include "relay_service/client_address.h"

#include "relay_service/connection_table.h"

#include <charconv>

namespace kestrova::relay_service {

namespace ip = boost::asio::ip;

namespace {

// IPv4-mapped IPv6 addresses are their IPv4 address.
ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool AddressRange::contains(const ip::address& candidate) const {
  const ip::address address = plain(candidate);
  // An IPv4 range never holds an IPv6 address, even with prefix 0. The lambda below also relies on
  // both sides having arrays of equal length.
  if (address.is_v4() != base.is_v4()) return false;
  auto matches = [&](const auto& a, const auto& b) {
    for (unsigned bit = 0; bit < prefix; ++bit) {
      const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
      if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
    }
    return true;
  };
  if (address.is_v4()) return matches(address.to_v4().to_bytes(), base.to_v4().to_bytes());
  return matches(address.to_v6().to_bytes(), base.to_v6().to_bytes());
}

std::optional<AddressRange> parseAddressRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  boost::system::error_code error;
  const ip::address base = ip::make_address(std::string(text.substr(0, slash)), error);
  if (error) return std::nullopt;
  AddressRange range{plain(base), base.is_v4() ? 32u : 128u};
  // A mapped base has become IPv4, so its prefix counts IPv4 bits: "/104" after one is refused.
  if (range.base.is_v4() && base.is_v6()) range.prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    unsigned prefix = 0;
    const auto [end, e] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    // from_chars stops at the first character that is no digit, so the end is checked to refuse
    // "8x".
    if (e != std::errc() || end != bits.data() + bits.size() || bits.empty() || prefix > range.prefix)
      return std::nullopt;
    range.prefix = prefix;
  }
  return range;
}

bool trusted(const std::vector<AddressRange>& proxies, const ip::address& address) {
  for (const AddressRange& range : proxies) {
    if (range.contains(address)) return true;
  }
  return false;
}

std::string clientKey(const ip::address& peer, std::string_view forwardedFor,
                      const std::vector<AddressRange>& proxies) {
  return addressKey(clientAddress(peer, forwardedFor, proxies));
}

std::string networkKey(const ip::address& address, unsigned bits) {
  const ip::address a = plain(address);
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  // With 48 bits, bytes 6 to 15 are cleared; with 128, nothing is.
  for (unsigned bit = bits; bit < 128; ++bit) bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  return ip::address_v6(bytes).to_string() + "/" + std::to_string(bits);
}

ip::address clientAddress(const ip::address& peer, std::string_view forwardedFor,
                          const std::vector<AddressRange>& proxies) {
  ip::address client = plain(peer);
  if (!trusted(proxies, client)) return client;
  // Each proxy appends the address it heard from; read from the right past our own proxies.
  while (!forwardedFor.empty()) {
    const std::size_t comma = forwardedFor.rfind(',');
    const std::string_view item = trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
    forwardedFor = comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
    boost::system::error_code error;
    const ip::address hop = ip::make_address(std::string(item), error);
    if (error) break;  // a hop we cannot read: the last proxy we trust is the client as far as we know
    client = plain(hop);
    if (!trusted(proxies, client)) break;
  }
  return client;
}

}  // namespace kestrova::relay_service
