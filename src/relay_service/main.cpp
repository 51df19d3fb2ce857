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
#include <fstream>
#include <functional>
#include <iostream>

using namespace kestrova::relay_service;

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
  std::optional<std::string> redisPassword;
  if (o.redisPasswordFile) {
    std::ifstream file(*o.redisPasswordFile);
    std::string line;
    if (!file || !std::getline(file, line)) {
      std::cerr << "kestrova-relay: cannot read the Redis password from " << *o.redisPasswordFile << "\n";
      return 2;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    redisPassword = line;
  } else if (const char* fromEnvironment = std::getenv("KESTROVA_RELAY_REDIS_PASSWORD");
             fromEnvironment && *fromEnvironment && o.redisHost) {
    redisPassword = fromEnvironment;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Each connection is a descriptor: use all that the system grants this process.
  rlimit files{};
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
  config.redisPassword = redisPassword;
  config.redisTls = o.redisTls;
  config.redisCaFile = o.redisCaFile;
  config.redisCertFile = o.redisCertFile;
  config.redisKeyFile = o.redisKeyFile;
  config.tlsCert = o.tlsCert;
  config.tlsKey = o.tlsKey;
  config.trustedProxies = o.trustedProxies;
  config.limits = o.limits;
  RelayService service(io, clock, config);
  service.notice = [](const std::string& line) { std::cerr << "kestrova-relay: " << line << std::endl; };
  std::string problem;
  if (!service.start(problem)) {
    std::cerr << "kestrova-relay: " << problem << "\n";
    return 1;
  }
  std::cout << "kestrova-relay " << KESTROVA_VERSION << " " << service.describe() << std::endl;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& error,
                                                                            int number) {
    if (error) return;
    if (number == SIGHUP) {
      std::string problem;
      service.notice(service.reloadTls(problem) ? "certificate and key loaded again"
                                                : problem + "; the certificate in use stays");
    } else if (number == SIGTERM && !service.draining() && o.drainSeconds > 0) {
      if (const std::size_t computers = service.hub().computers())
        service.notice("stopping: sending " + std::to_string(computers) +
                       (computers == 1 ? " computer" : " computers") + " to other nodes over " +
                       std::to_string(o.drainSeconds) + " s");
      service.drain(std::chrono::seconds(o.drainSeconds), [&] { io.stop(); });
    } else {
      return io.stop();
    }
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  io.run();
  return 0;
}
