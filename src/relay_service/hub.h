#pragma once
// The switchboard: computers attach their WebSocket under their channel (the hashed key); watch requests are
// passed down as request messages with fresh ids and answered with the matching reply.
//
// With Redis, a request reaches the node holding the computer through pub/sub: the entry node publishes it
// on the computer's channel, the holding node sends it down and publishes the reply back to the entry node.
// Publishing to nobody means the computer is not connected anywhere. A request that was sent down a
// connection that then dropped waits (until its deadline) for the computer to connect again, and is sent
// down the new connection: commands carry `rid`, so the computer carries out a resent command once.
// Everything on the bus is sealed under the cluster secret (see BusSeal): a node acts only on what another
// node of the cluster said, once.

#include "relay_service/clock.h"
#include "relay_service/limits.h"
#include "relay_service/metrics.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova::relay_service {

class BusSeal;
class ClusterKeys;
class MemoryBudget;
class MessageBus;

struct WatchReply {
  enum class Outcome { answered, absent, timeout, busy, unavailable, local };
  Outcome outcome = Outcome::local;
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::seconds retryAfter{0};
  std::string cacheControl = "no-store";
  std::vector<std::pair<std::string, std::string>> headers;  // further header lines (the page's)
  // The share of the node's memory budget the body stands for, given back when the last copy goes (the body has
  // been written to the watch, or handed to Redis).
  std::shared_ptr<void> hold;
};
using Respond = std::function<void(WatchReply)>;

// A reply the service makes itself: `{"error": text}` with the status.
WatchReply errorReply(unsigned status, std::string_view text, WatchReply::Outcome outcome = WatchReply::Outcome::local);

// The computer end of a channel, as the hub sees it.
class ComputerLink {
 public:
  virtual ~ComputerLink() = default;
  virtual void send(std::string text) = 0;
  // A newer connection for the same key took over (here or on another node): close this one.
  virtual void replace() = 0;
  // Whether a request waits for its reply on this connection (only a reply may be large).
  virtual void expectReplies(bool expecting) = 0;
  // This node is going away: close so that the computer connects again, to another node.
  virtual void goAway() { replace(); }
};

class Hub {
 public:
  // Without a bus the node works alone; with one, `keys` seal what goes on it. Throws when the random generator
  // cannot name the node.
  Hub(const Clock& clock, const Limits& limits, Metrics& metrics, MessageBus* bus, const ClusterKeys* keys);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Subscribes to this node's replies and the computers' arrivals (Redis mode).
  void start();
  // Large replies from other nodes take their share of this (until written to their watch).
  void setBudget(std::shared_ptr<MemoryBudget> budget) { budget_ = std::move(budget); }

  void attach(const std::string& channel, std::shared_ptr<ComputerLink> computer);
  // `tooLarge`: the computer sent a message over its limit. What it was answering cannot be told, so the
  // requests in flight on it are answered with an error rather than asked again (and answered too large again).
  void detach(const std::string& channel, const ComputerLink* computer, bool tooLarge = false);
  // True when the message answered a request. `hold`: the memory budget taken while the message came in.
  bool fromComputer(const std::string& channel, const ComputerLink* computer, std::string_view text,
                    std::shared_ptr<void> hold = nullptr);

  // Passes a watch request to the computer of the channel; `respond` is called exactly once.
  void forward(const std::string& channel, std::string method, std::string target, std::chrono::seconds timeout,
               Respond respond);
  // Answers requests whose deadline has passed and forgets replies that can no longer come.
  void sweep();

  // Asks up to `most` computers to connect again elsewhere (a node draining before it stops): those without a
  // request in flight on their connection, and, with `evenBusy`, the rest too. How many were asked.
  std::size_t sendAway(std::size_t most, bool evenBusy);

  std::size_t computers() const { return links_.size(); }
  std::size_t outstanding() const { return pending_.size(); }
  // Requests sent down the computers held here, for this node or others.
  std::size_t inflight() const { return inflightByDeadline_.size(); }
  const std::string& node() const { return node_; }

 private:
  using Expiry = std::multimap<TimePoint, std::uint64_t>::iterator;
  struct InflightRef {
    std::string channel;
    std::int64_t id;
  };
  using InflightExpiry = std::multimap<TimePoint, InflightRef>::iterator;

  struct Pending {
    std::string channel;
    std::string method;
    std::string target;
    TimePoint deadline;
    Respond respond;
    Expiry expiry;
    bool requeued = false;  // its computer dropped it; wait for the computer to come back
    bool parked = false;
    bool untilMoved = false;  // parked only while its computer moves between nodes
    bool local = false;       // sent down a connection on this node
    long long resentFor = 0;  // the arrival of the computer it was last sent again for: once per arrival
  };
  struct Inflight {
    std::string origin;  // the entry node; empty for this node
    std::string channel;
    std::uint64_t rid = 0;
    InflightExpiry expiry;  // the watch's deadline: a reply after it has nobody left to go to
  };
  struct Link {
    std::shared_ptr<ComputerLink> computer;
    std::map<std::int64_t, Inflight> inflight;
    // This connection's place in the order of arrivals on all nodes (0 while the bus has not yet said). An
    // arrival elsewhere with a lower number is old news, not a newer connection.
    long long generation = 0;
    long long newestElsewhere = 0;  // the highest arrival elsewhere heard while our own number was unknown
    bool leaving = false;           // sent away; gone once its connection has closed
    bool leaveWhenIdle = false;     // its turn to go came with a request in flight: it goes with the last reply
  };

  void deliver(std::uint64_t rid);
  // Closes the computer's connection so that it connects to another node, and tells every node it is moving.
  void sendAwayNow(const std::string& channel, Link& link);
  // A computer between nodes: requests for it wait (kMoveGrace at most) rather than hear it is not connected.
  void moving(const std::string& channel);
  void arrived(const std::string& channel);
  void sendDown(const std::string& channel, Link& link, const std::string& origin, std::uint64_t rid,
                const std::string& method, const std::string& target, TimePoint deadline);
  // Takes every request in flight off a link (it is going, or being replaced).
  std::map<std::int64_t, Inflight> takeInflight(Link& link);
  void forgetInflight(Link& link, std::map<std::int64_t, Inflight>::iterator item);
  // The requests waiting for a computer that were handed to another node.
  std::vector<std::uint64_t> handedOver(const std::string& channel) const;
  // Sends those again where the computer is now, once, if that is safe; the others wait for their answer.
  void resendHandedOver(const std::vector<std::uint64_t>& rids, std::optional<long long> arrival);
  void absentOrPark(std::uint64_t rid);
  void requeue(const Inflight& inflight);
  // Sends a request that may already have reached the computer again, if that is safe; otherwise answers it.
  void again(std::uint64_t rid);
  void failInflight(const Inflight& inflight, const std::string& error);
  void redeliverWaiting(const std::string& channel);
  void answer(const Inflight& inflight, std::string body, std::shared_ptr<void> hold);
  void finish(std::uint64_t rid, WatchReply reply);
  void busMessage(const std::string& busChannel, const std::string& message);
  void busReply(const boost::json::object& header, std::string body);
  void busRequest(const std::string& channel, const boost::json::object& header, const std::string& body);
  void busArrival(const boost::json::object& header);
  void busState(bool up);
  void publishTo(const std::string& busChannel, boost::json::object header, std::string_view body,
                 std::shared_ptr<void> hold = nullptr);
  void publishError(const Inflight& inflight, std::string_view error);
  void numbered(const std::string& channel, const ComputerLink* computer, std::optional<long long> generation);

  const Clock& clock_;
  const Limits& limits_;
  Metrics& metrics_;
  MessageBus* bus_;
  std::string node_;
  std::unique_ptr<BusSeal> seal_;  // with a bus only
  std::shared_ptr<MemoryBudget> budget_;
  std::unordered_map<std::string, Link> links_;
  std::map<std::uint64_t, Pending> pending_;
  std::unordered_map<std::string, std::size_t> perChannel_;
  std::unordered_map<std::string, std::set<std::uint64_t>> parked_;
  std::multimap<TimePoint, std::uint64_t> pendingByDeadline_;
  std::multimap<TimePoint, InflightRef> inflightByDeadline_;
  std::unordered_map<std::string, std::multimap<TimePoint, std::string>::iterator> moving_;
  std::multimap<TimePoint, std::string> movingByTime_;
  std::uint64_t nextRid_ = 0;
  std::int64_t nextId_ = 0;
  // While a connection is closed for an arrival elsewhere: that arrival's number, told to the entry nodes with the
  // requests sent back, so that they send each again only once for it.
  std::optional<long long> replacedFor_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kestrova::relay_service
