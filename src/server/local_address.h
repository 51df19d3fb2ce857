#pragma once
// Which IPv4 address a watch on the local network should use to reach this machine.

#include "platform/default_route.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool ipv4 = false;
  std::string address;  // numeric text; empty when it could not be converted
};

// Wired ("en", "eth") and wireless ("wl") interfaces; bridges, tunnels and loopback are never used.
bool isPhysicalInterface(std::string_view name);

// The first up IPv4 address on a physical interface, in list order; a later one replaces it only when its
// interface is `preferred` (the one the default route leaves through).
std::optional<std::string> chooseIPv4(const std::vector<InterfaceAddress>& interfaces, std::string_view preferred);

// The machine's interface list (getifaddrs), IPv4 and IPv6 entries alike.
std::vector<InterfaceAddress> listInterfaces();

}  // namespace kestrova
