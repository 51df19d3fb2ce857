#pragma once
// What the watch server announces on the local network: the watch's own service, with the protocol it speaks and
// the computer's name, and the browser page as a web service on the same port.

#include "platform/service_advertiser.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {

// Raised when the watch's requests change in a way an older watch cannot follow.
inline constexpr int watchProtocolVersion = 1;
inline constexpr const char* watchServiceType = "_kestrova._tcp";
inline constexpr const char* browserPagePath = "/app/";

// A DNS-SD instance name: the computer's name cut to the 63 bytes a label holds, on a character boundary.
std::string announcedName(const std::string& computerName);

std::vector<AdvertisedService> watchServerServices(const std::string& computerName, std::uint16_t port);

}  // namespace kestrova
