#pragma once
// Where a Redis server or sentinel listens.

#include <string>

namespace kestrova::relay_service {

struct RedisAddress {
  std::string host;
  int port = 0;
  // HOST:PORT, with an IPv6 address in brackets.
  std::string text() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  bool operator==(const RedisAddress&) const = default;
};

}  // namespace kestrova::relay_service
