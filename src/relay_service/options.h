#pragma once
// The command line of kestrova-relay.

#include "relay_service/client_address.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrova::relay_service {

struct RelayOptions {
  bool help = false;
  bool version = false;
  std::string listenHost = "0.0.0.0";
  int listenPort = 0;
  std::optional<std::string> redisHost;
  int redisPort = 6379;
  std::optional<std::string> redisUser;
  std::optional<std::string> redisPasswordFile;
  std::optional<std::string> clusterSecretFile;
  bool redisTls = false;
  std::optional<std::string> redisCaFile;
  std::optional<std::string> redisCertFile;
  std::optional<std::string> redisKeyFile;
  std::optional<std::string> tlsCert;
  std::optional<std::string> tlsKey;
  std::vector<AddressRange> trustedProxies;
  int drainSeconds = 30;  // on SIGTERM, the computers are sent away over this long
};

struct ParsedRelayOptions {
  RelayOptions options;
  std::string error;  // empty when the command line was understood
};

ParsedRelayOptions parseRelayOptions(const std::vector<std::string>& args);
std::string relayHelpText();

}  // namespace kestrova::relay_service
