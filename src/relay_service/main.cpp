// kestrova-relay: the relay service, one node in memory or several on Redis.

#include "common/build_info.h"
#include "relay_service/options.h"
#include "relay_service/service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

using namespace kestrova::relay_service;

// Exits with 2 when the options, address or credentials are unusable, 1 when the service cannot be
// made or started, and 0 after help, the version or a normal stop. Everything that can be refused
// is checked before the service is built, and one thread then runs the loop until a signal stops
// it.
int main(int argc, char** argv) {
  const auto parsed = parseRelayOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::cerr << "kestrova-relay: " << parsed.error << "\nTry kestrova-relay --help.\n";
    return 2;
  }
  const RelayOptions& o = parsed.options;
  if (o.help) {
    std::cout << relayHelpText();
    return 0;
  }
  if (o.version) {
    std::cout << kestrova::versionText("kestrova-relay") << "\n";
    return 0;
  }
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(o.listenHost, error);
  if (error) {
    std::cerr << "kestrova-relay: --listen needs a numeric address, not \"" << o.listenHost << "\"\n";
    return 2;
  }
  // Either a host or at least one sentinel turns Redis on; the environment's credentials and the
  // cluster secret check below depend on this.
  const bool redis = o.redisHost || !o.redisSentinels.empty();
  // A secret from the first line of its file, or from the environment (only with Redis).
  auto secret = [&](const std::optional<std::string>& path, const char* variable, const char* what,
                    std::optional<std::string>& out) {
    // A file wins over the environment and is read with or without Redis. An empty file fails,
    // since there is no first line to get.
    if (path) {
      std::ifstream file(*path);
      std::string line;
      if (!file || !std::getline(file, line)) {
        std::cerr << "kestrova-relay: cannot read " << what << " from " << *path << "\n";
        return false;
      }
      // getline drops only the newline, so a file with CRLF line ends would otherwise leave a
      // carriage return in the secret.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out = line;
    } else if (const char* fromEnvironment = std::getenv(variable); fromEnvironment && *fromEnvironment && redis) {
      out = fromEnvironment;
    }
    // Finding neither source also returns true and leaves `out` unset; the checks further down
    // decide which secrets are required.
    return true;
  };
  std::optional<std::string> redisPassword, clusterSecret, sentinelPassword, redisUser = o.redisUser;
  if (!secret(o.redisPasswordFile, "KESTROVA_RELAY_REDIS_PASSWORD", "the Redis password", redisPassword) ||
      (!o.redisSentinels.empty() && !secret(o.redisSentinelPasswordFile, "KESTROVA_RELAY_REDIS_SENTINEL_PASSWORD",
                                            "the sentinels' password", sentinelPassword)) ||
      !secret(o.clusterSecretFile, "KESTROVA_RELAY_CLUSTER_SECRET", "the cluster secret", clusterSecret))
    return 2;
  if (!redisUser) {
    if (const char* user = std::getenv("KESTROVA_RELAY_REDIS_USER"); user && *user && redis) redisUser = user;
  }
  // Checked only now because the secret may have come from either the file or the environment.
  if (redis && !clusterSecret) {
    std::cerr << "kestrova-relay: with Redis, every node needs the cluster's secret: give --cluster-secret-file "
                 "FILE or set KESTROVA_RELAY_CLUSTER_SECRET (the same on every node, at least 32 characters; make "
                 "one with openssl rand -base64 48)\n";
    return 2;
  }
  if (redisUser && !redisPassword) {
    std::cerr << "kestrova-relay: a Redis user needs its password: --redis-password-file FILE or "
                 "KESTROVA_RELAY_REDIS_PASSWORD\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Each connection is a descriptor: use all that the system grants this process.
  rlimit files{};
  // Only the soft limit is raised, up to the hard one, which needs no privilege: 1024 of 4096
  // becomes 4096. It comes before the service starts, since the connection total is fitted to this
  // limit then.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  boost::asio::io_context io(1);
  SystemClock clock;
  ServiceConfig config;
  config.listen = {address, static_cast<unsigned short>(o.listenPort)};
  config.redisHost = o.redisHost;
  config.redisPort = o.redisPort;
  config.redisSentinels = o.redisSentinels;
  config.redisMaster = o.redisMaster;
  config.redisSentinelPassword = sentinelPassword;
  config.redisUser = redisUser;
  config.redisPassword = redisPassword;
  config.clusterSecret = clusterSecret;
  config.redisTls = o.redisTls;
  config.redisCaFile = o.redisCaFile;
  config.redisCertFile = o.redisCertFile;
  config.redisKeyFile = o.redisKeyFile;
  config.tlsCert = o.tlsCert;
  config.tlsKey = o.tlsKey;
  config.trustedProxies = o.trustedProxies;
  config.limits = o.limits;
  // An optional lets the try block cover construction alone, while the service lives until main
  // returns and is destroyed before the clock and the io_context.
  std::optional<RelayService> made;
  try {
    made.emplace(io, clock, config);
  } catch (const std::exception& e) {
    std::cerr << "kestrova-relay: " << e.what() << "\n";
    return 1;
  }
  RelayService& service = *made;
  // Set before start, so that a notice has somewhere to go from then on.
  service.notice = [](const std::string& line) { std::cerr << "kestrova-relay: " << line << std::endl; };
  std::string problem;
  if (!service.start(problem)) {
    std::cerr << "kestrova-relay: " << problem << "\n";
    return 1;
  }
  std::cout << "kestrova-relay " << KESTROVA_VERSION << " " << service.describe() << std::endl;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  // Runs inside the loop, not in signal context, so ordinary calls are allowed here. It is a named
  // std::function because one async_wait delivers one signal, and the handler has to pass itself
  // on for the next.
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& error,
                                                                            int number) {
    if (error) return;
    if (number == SIGHUP) {
      std::string problem;
      service.notice(service.reloadTls(problem) ? "certificate and key loaded again"
                                                : problem + "; the certificate in use stays");
    } else if (number == SIGTERM && !service.draining() && o.drainSeconds > 0) {
      // Zero computers skips only the notice; the drain is still begun.
      if (const std::size_t computers = service.hub().computers())
        service.notice("stopping: sending " + std::to_string(computers) +
                       (computers == 1 ? " computer" : " computers") + " to other nodes over " +
                       std::to_string(o.drainSeconds) + " s");
      // The loop keeps running meanwhile, and the wait is armed again below: a second SIGTERM
      // during the drain takes the last branch and stops at once, as SIGINT does at any time.
      service.drain(std::chrono::seconds(o.drainSeconds), [&] { io.stop(); });
    } else {
      return io.stop();
    }
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  // The pending signal wait counts as work, so this does not return merely because nothing else is
  // going on.
  io.run();
  return 0;
}
