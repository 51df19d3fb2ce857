#pragma once
// One node of kestrova-relay: the listener (plain or TLS), the routes, the hub, and the store (in memory, or
// Redis shared with other nodes). Everything runs on the io_context given; run it on one thread.

#include "relay_service/client_address.h"
#include "relay_service/clock.h"
#include "relay_service/cluster_keys.h"
#include "relay_service/hub.h"
#include "relay_service/limits.h"
#include "relay_service/memory_budget.h"
#include "relay_service/memory_store.h"
#include "relay_service/metrics.h"
#include "relay_service/redis_address.h"
#include "relay_service/routes.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::relay_service {

class ConnectionTable;
class RedisLink;

struct ServiceConfig {
  boost::asio::ip::tcp::endpoint listen;
  std::optional<std::string> redisHost;
  int redisPort = 6379;
  // With Redis Sentinel, in place of redisHost: the sentinels to ask where the master of this name is.
  std::vector<RedisAddress> redisSentinels;
  std::optional<std::string> redisMaster;
  std::optional<std::string> redisSentinelPassword;  // the sentinels' own
  std::optional<std::string> redisUser;              // a Redis ACL user; the password is then that user's
  std::optional<std::string> redisPassword;
  // Required with Redis: every node of a cluster has the same, and only they can speak on the bus.
  std::optional<std::string> clusterSecret;
  // TLS to Redis: the certificate must be signed by these authorities (absent: the system's) and name redisHost.
  bool redisTls = false;
  std::optional<std::string> redisCaFile;
  std::optional<std::string> redisCertFile;  // for a Redis that asks for client certificates
  std::optional<std::string> redisKeyFile;
  std::optional<std::string> tlsCert;
  std::optional<std::string> tlsKey;
  std::vector<AddressRange> trustedProxies;  // whose X-Forwarded-For names the client
  Limits limits;
};

class RelayService {
 public:
  RelayService(boost::asio::io_context& io, const Clock& clock, ServiceConfig config);
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Loads the certificate, binds and starts accepting. On failure, false and a message for people.
  bool start(std::string& error);
  // Stops accepting; open connections end with the io_context.
  void stop();
  // Drains before a stop: /readyz answers 503 and no new computer is taken at once; the computers are asked to
  // connect again (WebSocket close 1001) spread evenly over `over`, each once no request is in flight on it (all
  // that remain when `over` ends); watch requests are still served. `drained` runs once no computer and no request
  // is left (at once for a node without computers), or a reply timeout after `over` at the latest.
  void drain(std::chrono::seconds over, std::function<void()> drained);
  bool draining() const { return drain_.has_value(); }
  // Loads the certificate and key again from their files (a renewed certificate): new connections get the new
  // one, open connections keep theirs. On failure, false and why; the old certificate stays in use.
  bool reloadTls(std::string& error);

  std::uint16_t port() const { return port_; }
  // "listening on 0.0.0.0:8080 (TLS), Redis at 127.0.0.1:6379, node 1f2e..." for the start-up line.
  bool usesRedis() const { return config_.redisHost || !config_.redisSentinels.empty(); }
  std::string describe() const;
  // Runs the periodic work now (deadlines, expiries); the timer does it every second.
  void sweep();

  Hub& hub() { return *hub_; }
  // Whether the node's link to Redis is in its TLS handshake.
  bool redisHandshaking() const;
  // Where lines about Redis going away and coming back go (main: standard error).
  std::function<void(const std::string&)> notice;
  const Metrics& metrics() const { return metrics_; }
  const MemoryBudget& budget() const { return *budget_; }
  std::size_t connections() const;
  std::size_t connectionCapacity() const;

 private:
  void accept();
  bool loadTls(boost::asio::ssl::context& context, std::string& error) const;
  void drainStep();
  void pauseAccepting();
  void scheduleSweep();

  boost::asio::io_context& io_;
  const Clock& clock_;
  ServiceConfig config_;
  Metrics metrics_;
  std::optional<ClusterKeys> keys_;
  std::string keysError_;  // why there are none, with Redis
  std::unique_ptr<MemoryStore> memory_;
  std::unique_ptr<RedisLink> redis_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Routes> routes_;
  // The context new connections get; earlier ones stay alive for the connections made with them.
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::vector<std::shared_ptr<boost::asio::ssl::context>> retiredTls_;
  struct Drain {
    TimePoint start;
    std::chrono::seconds over;
    std::size_t computers = 0;  // when the drain began
    std::size_t asked = 0;
    std::function<void()> drained;
  };
  std::optional<Drain> drain_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer sweeper_;
  boost::asio::steady_timer acceptPause_;
  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<MemoryBudget> budget_;
  std::uint16_t port_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kestrova::relay_service
