/*
 * Runs one relay node: it chooses where state is kept, opens the listening socket, hands each
 * accepted connection to serveConnection(), and does periodic work once a second. The constructor
 * wires the parts together, and start() reports what is wrong with the configuration before
 * anything is accepted. With Redis configured, the hub and the routes share the Redis link;
 * otherwise a memory store serves this node alone. From then on accept() and scheduleSweep() each
 * renew themselves until stop() or destruction. A drain has no timer of its own and moves forward
 * with the sweep.
 */
#include "relay_service/service.h"

#include "common/tls_context.h"
#include "relay_service/connection_table.h"
#include "relay_service/connections.h"
#include "relay_service/redis_link.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

namespace kestrova::relay_service {

using tcp = boost::asio::ip::tcp;

// The order matters: the store must exist before the routes that refer to it, and the hub, which
// is given pointers to the Redis link and the keys, before the routes too. A constructor cannot
// return an error, so a missing or unusable secret is kept in keysError_ for start().
RelayService::RelayService(boost::asio::io_context& io, const Clock& clock, ServiceConfig config)
    : io_(io),
      clock_(clock),
      config_(std::move(config)),
      acceptor_(io),
      sweeper_(io),
      acceptPause_(io),
      table_(std::make_shared<ConnectionTable>(config_.limits)),
      budget_(std::make_shared<MemoryBudget>(config_.limits.memoryBudget)) {
  Store* store = nullptr;
  if (usesRedis()) {
    if (!config_.clusterSecret) {
      keysError_ =
          "with Redis, every node needs the cluster's secret: give --cluster-secret-file FILE or set "
          "KESTROVA_RELAY_CLUSTER_SECRET (the same on every node, at least 32 characters; make one with "
          "openssl rand -base64 48)";
    } else if (auto keys = ClusterKeys::derive(*config_.clusterSecret, keysError_)) {
      keys_.emplace(std::move(*keys));
    }
  }
  if (keys_) {
    redis_ = std::make_unique<RedisLink>(io_, config_.redisHost.value_or(""), config_.redisPort, config_.redisUser,
                                         config_.redisPassword, *keys_, clock_, config_.limits, metrics_);
    if (!config_.redisSentinels.empty())
      redis_->useSentinels(config_.redisSentinels, config_.redisMaster.value_or(""), config_.redisSentinelPassword);
    store = redis_.get();
  } else {
    // Without keys a Redis node does not start (start() says why); until then it is a node alone.
    memory_ = std::make_unique<MemoryStore>(clock_, config_.limits);
    store = memory_.get();
  }
  hub_ = std::make_unique<Hub>(clock_, config_.limits, metrics_, redis_.get(), keys_ ? &*keys_ : nullptr);
  hub_->setBudget(budget_);
  routes_ = std::make_unique<Routes>(clock_, config_.limits, metrics_, *hub_, *store, redis_.get());
}

RelayService::~RelayService() = default;

bool RelayService::start(std::string& error) {
  if (usesRedis() && !keys_) {
    error = keysError_;
    return false;
  }
  if (redis_ && config_.redisTls &&
      !redis_->useTls(config_.redisCaFile, config_.redisCertFile, config_.redisKeyFile, error))
    return false;
  if (config_.tlsCert || config_.tlsKey) {
    if (!config_.tlsCert || !config_.tlsKey) {
      error = "--tls-cert and --tls-key go together";
      return false;
    }
    tls_ = std::make_shared<boost::asio::ssl::context>(tlsServerContext());
    if (!loadTls(*tls_, error)) return false;
  }
  // Each step runs only if those before it succeeded, so `e` holds the first failure.
  boost::system::error_code e;
  acceptor_.open(config_.listen.protocol(), e);
  if (!e) acceptor_.set_option(tcp::acceptor::reuse_address(true), e);
  if (!e) acceptor_.bind(config_.listen, e);
  if (!e) acceptor_.listen(boost::asio::socket_base::max_listen_connections, e);
  if (e) {
    // Built before the acceptor is closed, because close(e) overwrites the error.
    error = "cannot listen on " + config_.listen.address().to_string() + ":" + std::to_string(config_.listen.port()) +
            ": " + e.message();
    acceptor_.close(e);
    return false;
  }
  // Read back from the socket, since a configured port of 0 lets the system pick one.
  port_ = acceptor_.local_endpoint().port();
  // Every connection costs a descriptor; keep some for the listener, Redis and the odd file.
  constexpr rlim_t kReserved = 64;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // A limit of 1024 leaves 960 for connections. At 128 or below, taking off 64 would leave too
    // little, so half is used: 100 gives 50. With no limit, the table keeps the capacity it has.
    const rlim_t usable = files.rlim_cur > 2 * kReserved ? files.rlim_cur - kReserved : files.rlim_cur / 2;
    table_->setCapacity(std::min<std::size_t>(config_.limits.maxConnections, usable));
  }
  hub_->start();
  if (redis_) {
    // Losing and finding Redis again is worth a line in the service's log; nothing else is.
    auto hubState = std::move(redis_->onState);
    // Wraps the handler already set on the link instead of replacing it, and runs it before the
    // notice. It is called without a check, so one must be in place by now; all three handlers are
    // set before redis_->start() so that no early event is missed.
    redis_->onState = [this, hubState = std::move(hubState)](bool up) {
      hubState(up);
      if (notice)
        notice(up ? "Redis at " + redis_->address() + " is reachable"
                  : "Redis at " + redis_->address() + " is unreachable; retrying");
    };
    redis_->onProblem = [this](const std::string& line) {
      if (notice) notice(line);
    };
    redis_->onSwitch = [this](const std::string& from, const std::string& to) {
      if (notice) notice("Redis master " + redis_->masterName() + " moved from " + from + " to " + to);
    };
    redis_->start();
  }
  // Comes last: connections made since listen() wait in the backlog until the hub and Redis have
  // been started.
  accept();
  scheduleSweep();
  return true;
}

// Both paths must be set: start() checks that, and reloadTls() gets here only when start() has
// made a context. A failure may leave `context` half loaded, so callers pass a new one.
bool RelayService::loadTls(boost::asio::ssl::context& context, std::string& error) const {
  boost::system::error_code e;
  context.use_certificate_chain_file(*config_.tlsCert, e);
  if (e) {
    error = "cannot use the certificate " + *config_.tlsCert + ": " + e.message();
    return false;
  }
  context.use_private_key_file(*config_.tlsKey, boost::asio::ssl::context::pem, e);
  if (e) {
    error = "cannot use the private key " + *config_.tlsKey + ": " + e.message();
    return false;
  }
  return true;
}

bool RelayService::reloadTls(std::string& error) {
  if (!tls_) {
    error = "no certificate to reload: the node serves plain HTTP";
    return false;
  }
  // Loaded into a context of its own, so a bad file leaves the current certificate in use.
  auto fresh = std::make_shared<boost::asio::ssl::context>(tlsServerContext());
  if (!loadTls(*fresh, error)) return false;
  // Connections are given a raw pointer to the context they were accepted with, so the old one is
  // kept here instead of freed. New connections use the fresh one.
  retiredTls_.push_back(std::exchange(tls_, std::move(fresh)));
  return true;
}

// Only the first call counts; the time and callback of a later one are ignored. The first step
// runs at once, and sweep() takes the others.
void RelayService::drain(std::chrono::seconds over, std::function<void()> drained) {
  if (drain_) return;
  routes_->setDraining(true);
  drain_ = Drain{clock_.now(), over, hub_->computers(), 0, std::move(drained)};
  drainStep();
}

// Asks the share of computers that the time gone says, then finishes once everyone has left.
void RelayService::drainStep() {
  Drain& d = *drain_;
  const auto gone = clock_.now() - d.start;
  // A drain over zero seconds is over at once, so the division below never sees a zero length.
  const bool over = gone >= d.over;
  if (over) {
    hub_->sendAway(hub_->computers(), true);
  } else if (d.computers > 0) {
    // With 10 computers over 60 seconds, one is due at the start. At 30 seconds the share is 0.5
    // and the sum just above 5, so 6 are due and up to 5 more are asked. `asked` grows by what
    // sendAway() returns, so a shortfall is made up on the next step.
    const auto share = std::chrono::duration<double>(gone) / std::chrono::duration<double>(d.over);
    // Rounded up, so the first computers go at once rather than after a whole share of the time.
    const auto due = static_cast<std::size_t>(std::ceil(share * static_cast<double>(d.computers) + 1e-9));
    if (due > d.asked) d.asked += hub_->sendAway(due - d.asked, false);
  }
  // Besides the computers, outstanding requests are waited for, but no longer than replyTimeout
  // after the drain's time has run out.
  const bool empty = hub_->computers() == 0 && hub_->outstanding() == 0;
  if (empty || gone >= d.over + config_.limits.replyTimeout) {
    auto drained = std::move(d.drained);
    // Cleared because drain_ stays set and sweep() keeps coming here; the callback must run only
    // once.
    d.drained = nullptr;
    if (drained) drained();
  }
}

// Ends accepting and sweeping but does not close connections already being served. The closed
// acceptor and the cancelled timers are what the pending handlers check before they go on.
void RelayService::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  sweeper_.cancel();
  acceptPause_.cancel();
}

// Uses the port found by start(), so call it afterwards. An IPv6 address gets brackets to set it
// apart from the port, as in "listening on [::1]:8443 (TLS), in memory (one node)".
std::string RelayService::describe() const {
  const auto address = config_.listen.address();
  std::string text = "listening on " + (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                     std::to_string(port_) + (tls_ ? " (TLS)" : "");
  if (redis_) {
    if (config_.redisSentinels.empty()) {
      text += ", Redis at " + redis_->address();
    } else {
      text += ", Redis master " + redis_->masterName() + " through sentinels";
      for (std::size_t i = 0; i < config_.redisSentinels.size(); ++i)
        text += (i ? "," : " ") + config_.redisSentinels[i].text();
    }
    text += std::string(redis_->tls() ? " (TLS)" : "") + ", node " + hub_->node();
  } else {
    text += ", in memory (one node)";
  }
  return text;
}

std::size_t RelayService::connections() const { return table_->size(); }
bool RelayService::redisHandshaking() const { return redis_ && redis_->handshaking(); }
std::size_t RelayService::connectionCapacity() const { return table_->capacity(); }

// The drain step follows the table, Redis and hub sweeps, so it counts what is left after them.
// Only a node without Redis has a memory store to prune.
void RelayService::sweep() {
  metrics_.connectionsTimedOut += table_->sweep(clock_.now());
  if (redis_) redis_->sweep();
  hub_->sweep();
  if (drain_) drainStep();
  if (memory_) memory_->prune();
}

void RelayService::accept() {
  acceptor_.async_accept(
      [this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code error, tcp::socket socket) {
        // The weak pointer is tested first, because acceptor_ is a member and may be gone with the
        // service.
        if (alive.expired() || !acceptor_.is_open()) return;
        if (!error) {
          serveConnection(std::move(socket), tls_.get(),
                          ConnectionContext{*routes_, *hub_, config_.limits, metrics_, clock_, table_,
                                            config_.trustedProxies, budget_, alive_});
        } else if (error == boost::asio::error::no_descriptors || error.value() == ENFILE ||
                   error == boost::asio::error::no_buffer_space || error == boost::asio::error::no_memory) {
          // Out of descriptors: the pending connection stays in the backlog and accepting again at once
          // would spin. Wait for closing connections to give some back.
          return pauseAccepting();
        }
        // Reached after other errors too, such as a client that left before it was accepted: one
        // failed connection must not end the loop.
        accept();
      });
}

void RelayService::pauseAccepting() {
  acceptPause_.expires_after(std::chrono::milliseconds(100));
  acceptPause_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code error) {
    // stop() may have closed the acceptor during the pause, so it is checked again.
    if (error || alive.expired() || !acceptor_.is_open()) return;
    accept();
  });
}

// Set again only after sweep() returns, so sweeps do not overlap and a slow one just delays the
// next.
void RelayService::scheduleSweep() {
  sweeper_.expires_after(std::chrono::seconds(1));
  sweeper_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code error) {
    if (error || alive.expired()) return;
    sweep();
    scheduleSweep();
  });
}

}  // namespace kestrova::relay_service
