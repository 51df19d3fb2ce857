#pragma once
// The network interface that the default IPv4 route leaves through: where a watch on the local network most
// likely reaches this machine.

#include <string>
#include <string_view>

namespace kestrova {

// The system's answer, asked anew on each call; "" when there is no default route or the OS cannot say.
std::string defaultRouteInterface();

// The interface of the first default route in the text of Linux's /proc/net/route, or "".
std::string defaultRouteInterface(std::string_view procNetRoute);

}  // namespace kestrova
