#pragma once
// The command line of kestrova-relay.

#include "relay_service/client_address.h"
#include "relay_service/limits.h"
#include "relay_service/redis_address.h"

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
  // With Redis Sentinel: the sentinels that say where the master named redisMaster is (instead of redisHost).
  std::vector<RedisAddress> redisSentinels;
  std::optional<std::string> redisMaster;
  std::optional<std::string> redisSentinelPasswordFile;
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
  std::optional<std::string> configFile;
  Limits limits;  // the defaults, unless options or the configuration file change them
};

struct ParsedRelayOptions {
  RelayOptions options;
  std::string error;  // empty when the command line was understood
};

// The command line; with --config FILE, the file's settings come first and the command line overrides them.
ParsedRelayOptions parseRelayOptions(const std::vector<std::string>& args);
// The settings of a configuration file ("name = value" lines, # for comments) as the options they stand for.
// False, with a message for people, when the file cannot be read or a line is not understood.
bool configFileOptions(const std::string& path, std::vector<std::string>& options, std::string& error);
std::string relayHelpText();

}  // namespace kestrova::relay_service
