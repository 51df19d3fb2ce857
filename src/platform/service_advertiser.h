#pragma once
// Tells the local network where the watch server is (DNS-SD), so that the watch and a browser find the computer by
// its name rather than its address.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {

struct AdvertisedService {
  std::string type;  // "_kestrova._tcp"
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" entries
};

class ServiceAdvertiser {
 public:
  virtual ~ServiceAdvertiser() = default;
  // Publishes every service under one instance name until withdraw(); another holder of the name makes it take the
  // next free one ("Name #2"). Called on the loop thread.
  virtual void publish(const std::string& name, std::vector<AdvertisedService> services) = 0;
  virtual void withdraw() = 0;
};

}  // namespace kestrova
