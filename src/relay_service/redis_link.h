#pragma once
// The node's link to Redis: one connection for commands and one for subscriptions (a subscribed connection
// takes no other commands), both on the io_context, over TCP or TLS, with TCP keep-alive. A lost connection is
// retried after a growing, jittered pause; the subscriptions are made again on the new connection. The
// subscription connection is pinged, so that one that silently stopped carrying messages is noticed.
//
// With Redis Sentinel, the sentinels say where the master is before every connect; both connections go there
// and must find a master (ROLE). A failover (heard from a sentinel, or a master that answers READONLY or has
// gone) ends both connections and makes them again where the sentinels now say.
//
// What it keeps in Redis is sealed or named under the cluster's keys (see ClusterKeys).

#include "relay_service/cluster_keys.h"
#include "relay_service/limits.h"
#include "relay_service/message_bus.h"
#include "relay_service/metrics.h"
#include "relay_service/redis_connection.h"
#include "relay_service/sentinels.h"
#include "relay_service/store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kestrova::relay_service {

class RedisLink final : public Store, public MessageBus {
 public:
  // A reply as the callers need it: absent when Redis was unavailable or answered with an error.
  using Reply = RedisReply;
  using ReplyDone = std::function<void(std::optional<Reply>)>;

  // `password`: sent with AUTH on every connection (absent: none), as `user`'s when one is given (a Redis ACL
  // user). `keys` outlives the link.
  RedisLink(boost::asio::io_context& io, std::string host, int port, std::optional<std::string> user,
            std::optional<std::string> password, const ClusterKeys& keys, const Clock& clock, const Limits& limits,
            Metrics& metrics);
  ~RedisLink() override;
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Speaks TLS to Redis from now on: trusts the authorities in `caFile` (absent: the system's), and shows
  // `certFile`/`keyFile` to a Redis that asks for a client certificate. On failure, false and a line for people.
  bool useTls(const std::optional<std::string>& caFile, const std::optional<std::string>& certFile,
              const std::optional<std::string>& keyFile, std::string& error);
  bool tls() const { return tls_.has_value(); }
  // Finds the master named `master` through these sentinels rather than at the host and port given; `password`
  // (absent: none) is the sentinels' own. Before start().
  void useSentinels(std::vector<RedisAddress> sentinels, std::string master, std::optional<std::string> password);
  // The master's name with Sentinel; empty without.
  std::string masterName() const { return sentinels_ ? sentinels_->master() : std::string(); }
  // With Sentinel, the master's address in use or being tried; empty without, or before the sentinels answered.
  std::string masterInUse() const { return sentinels_ && !host_.empty() ? address() : std::string(); }
  void start();
  // Drops the link when a command has gone unanswered past its deadline (on the service clock).
  void sweep();
  // Both connections are open, Redis has answered on them, and the subscriptions are made.
  bool up() const override { return up_; }
  // Whether a link to Redis is in its TLS handshake (connected, not yet spoken to).
  bool handshaking() const;
  // Where the link connects: Redis, or the master the sentinels named last.
  std::string address() const;
  // With Sentinel: the master has moved, from and to (addresses as address() writes them).
  std::function<void(const std::string& from, const std::string& to)> onSwitch;
  // A line for the service's log when Redis cannot be reached, fails the TLS handshake, refuses the password or
  // stops answering.
  std::function<void(const std::string&)> onProblem;
  // Why Redis is down, for /health: the last problem's line (empty while up, or before anything was said).
  const std::string& problemNow() const { return lastProblem_; }

  void command(std::vector<std::string> args, ReplyDone done);
  void publish(const std::string& channel, const std::string& message,
               std::function<void(std::optional<long long>)> done) override;
  void subscribe(const std::string& channel) override;
  void unsubscribe(const std::string& channel) override;
  void next(const std::string& counter, std::function<void(std::optional<long long>)> done) override;

  // Store
  std::string codeName(const std::string& code) const override;
  void putCode(const std::string& codeName, const CodeEntry& entry, CodePut done) override;
  void takeCode(const std::string& codeName, CodeTaken done) override;
  void restoreCode(const std::string& codeName, const CodeEntry& entry) override;
  void putAnnouncement(const std::string& channel, const Announcement& announcement, Done done) override;
  void getAnnouncement(const std::string& channel, AnnouncementRead done) override;
  void wrongCode() override;
  void take(const std::vector<Bucket>& buckets, std::chrono::seconds window, Taken done) override;
  void giveBack(const std::vector<Bucket>& buckets) override;

 private:
  enum class Role { commands, subscriptions };
  enum class Greeting { auth, ping, role };
  struct Connection {
    std::shared_ptr<RedisConnection> link;
    bool open = false;               // connected and answering (AUTH and PING done)
    std::optional<TimePoint> since;  // connecting, shaking hands or greeting since then
  };

  void connect(Role role);
  // Connects what is not connected: at once without Sentinel, after asking the sentinels with it.
  void reconnect();
  void locate();
  void located(const std::optional<RedisAddress>& master, const std::string& why);
  // A sentinel says the master has moved.
  // Closes both links; what was sent on them gets no answer now.
  void dropLinks();
  void switched(const RedisAddress& from, const RedisAddress& to);
  void lost(Role role, const std::string& why);
  // Says `why` once, until Redis is up again or the reason changes: retries every half second stay quiet.
  void problem(const std::string& why);
  void sayOnce(const std::string& line);
  void retryLater();
  void updateState();
  void sendSubscribe(const std::string& verb, const std::string& channel);
  // Sends on the commands connection, noting when, so that a stall is noticed.
  void send(const std::vector<std::string>& args, ReplyDone done);
  void greet(Role role);
  void greeted(Role role, const std::shared_ptr<RedisConnection>& link, const std::optional<Reply>& reply,
               Greeting step);
  void drop(const std::string& why);
  void pushed(const Reply& reply);
  // PINGs the subscription connection when it is due, and drops the link when the answer is late.
  void checkSubscriptions(TimePoint now);
  void storeCode(const std::string& codeName, const CodeEntry& entry, std::string wrongBefore, CodePut done);
  std::vector<std::string> bucketKeys(const std::vector<Bucket>& buckets) const;
  Connection& connection(Role role) { return role == Role::commands ? commands_ : subscriptions_; }

  boost::asio::io_context& io_;
  std::string host_;
  int port_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  const ClusterKeys& keys_;
  std::optional<boost::asio::ssl::context> tls_;
  const Clock& clock_;
  Metrics& metrics_;
  Limits limits_;
  std::chrono::seconds timeout_;
  std::deque<TimePoint> sent_;  // when each command still waiting for its reply was sent, oldest first
  std::chrono::minutes announcementLife_;
  std::size_t maxReply_;
  long long wrongPerCode_;
  std::chrono::seconds pingInterval_;
  std::optional<TimePoint> pinged_;  // a PING on the subscription connection waits for its answer since then
  TimePoint nextPing_;
  std::chrono::milliseconds backoff_{0};  // the pause before the next try; grows while Redis stays away
  std::minstd_rand jitter_{std::random_device{}()};
  Connection commands_;
  Connection subscriptions_;
  std::set<std::string> channels_;
  boost::asio::steady_timer retry_;
  bool retryArmed_ = false;
  bool up_ = false;
  std::string lastProblem_;  // the line said already
  bool closing_ = false;
  std::unique_ptr<Sentinels> sentinels_;
  bool locating_ = false;
  bool relocate_ = false;  // the master moved while the sentinels were being asked: ask again
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kestrova::relay_service
