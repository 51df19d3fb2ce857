#include "platform/default_route.h"

#include <fstream>
#include <sstream>

namespace kestrova {

std::string defaultRouteInterface() {
#if defined(__linux__)
  std::ifstream routes("/proc/net/route");
  std::ostringstream text;
  text << routes.rdbuf();
  return defaultRouteInterface(text.str());
#else
  // Elsewhere the routing socket answers (docs/PORTING.md); until then the first physical interface is used.
  return "";
#endif
}

std::string defaultRouteInterface(std::string_view procNetRoute) {
  // Columns: Iface Destination Gateway Flags ...; the default route has destination 00000000 and is up (flag 1).
  std::istringstream lines{std::string(procNetRoute)};
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags;
    if (!(fields >> name >> destination >> gateway >> flags)) continue;
    unsigned long flagBits = 0;
    try {
      flagBits = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    if (destination == "00000000" && (flagBits & 1)) return name;
  }
  return "";
}

}  // namespace kestrova
