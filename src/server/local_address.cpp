/*
 * Reads the operating system's interface table into plain records and picks one address from such
 * records. The choice works only on the list it is given, so it makes no system call itself.
 */
#include "server/local_address.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kestrova {

bool isPhysicalInterface(std::string_view name) {
  return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

std::optional<std::string> chooseIPv4(const std::vector<InterfaceAddress>& interfaces, std::string_view preferred) {
  std::optional<std::string> result;
  for (const auto& entry : interfaces) {
    if (!entry.ipv4 || !entry.up || !isPhysicalInterface(entry.name) || entry.address.empty()) continue;
    if (!result || (!preferred.empty() && entry.name == preferred)) result = entry.address;
  }
  return result;
}

std::vector<InterfaceAddress> listInterfaces() {
  std::vector<InterfaceAddress> list;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return list;
  for (ifaddrs* entry = head; entry; entry = entry->ifa_next) {
    // An interface can be listed without an address, and reading its family would then dereference
    // null.
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress item;
    item.name = entry->ifa_name;
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.ipv4 = family == AF_INET;
    char host[1025];
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) item.address = host;
    list.push_back(std::move(item));
  }
  freeifaddrs(head);
  return list;
}

}  // namespace kestrova
