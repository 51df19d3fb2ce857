#include "relay_service/hub.h"

#include "relay_service/bus_seal.h"
#include "relay_service/memory_budget.h"
#include "relay_service/message_bus.h"

#include <openssl/rand.h>
#include <boost/json.hpp>

#include <stdexcept>

namespace kestrova::relay_service {

namespace json = boost::json;

namespace {

const std::string kRequestsPrefix = "kestrova-relay:m:";
const std::string kRepliesPrefix = "kestrova-relay:n:";
const std::string kArrivals = "kestrova-relay:online";
const std::string kGenerations = "kestrova-relay:arrivals";

// Kinds of message on the bus (header "k").
constexpr std::string_view kRequest = "q";
constexpr std::string_view kAnswer = "a";
constexpr std::string_view kError = "e";
constexpr std::string_view kArrival = "on";
constexpr std::string_view kMoving = "off";  // a computer sent away by a draining node, on its way to another
// A computer sent away connects again within a second or so (under 3 s on a loaded machine): requests for it are
// held this long rather than answered "not connected".
constexpr std::chrono::seconds kMoveGrace{5};

std::string randomNode() {
  unsigned char bytes[8] = {};
  // Two nodes of one name would take each other's replies.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes to name the node");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::optional<json::object> parseObject(std::string_view text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

std::optional<std::int64_t> integerMember(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

std::optional<std::string> textMember(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

WatchReply errorReply(unsigned status, std::string_view text, WatchReply::Outcome outcome) {
  WatchReply reply;
  reply.outcome = outcome;
  reply.status = status;
  reply.body = json::serialize(json::object{{"error", text}});
  return reply;
}

namespace {
WatchReply absentReply() { return errorReply(503, "computer not connected", WatchReply::Outcome::absent); }
WatchReply droppedReply() {
  return errorReply(502, "the computer's connection dropped; the command may not have run",
                    WatchReply::Outcome::absent);
}
WatchReply tooLargeReply() { return errorReply(502, "the computer's reply was too large"); }

// A request the computer may see twice without harm: a read, or a command carrying "rid", which the computer
// carries out once.
bool safeToRepeat(const std::string& method, const std::string& target) {
  if (method == "GET" || method == "HEAD") return true;
  const std::size_t query = target.find('?');
  if (query == std::string::npos) return false;
  const std::string_view q = std::string_view(target).substr(query + 1);
  for (std::size_t start = 0; start <= q.size();) {
    const std::size_t end = std::min(q.find('&', start), q.size());
    const std::string_view item = q.substr(start, end - start);
    if (item.starts_with("rid=") && item.size() > 4) return true;
    start = end + 1;
  }
  return false;
}

WatchReply unavailableReply() {
  return errorReply(503, "relay storage unavailable, try again shortly", WatchReply::Outcome::unavailable);
}
}  // namespace

Hub::Hub(const Clock& clock, const Limits& limits, Metrics& metrics, MessageBus* bus, const ClusterKeys* keys)
    : clock_(clock),
      limits_(limits),
      metrics_(metrics),
      bus_(bus),
      node_(randomNode()),
      seal_(bus && keys ? std::make_unique<BusSeal>(*keys, node_, clock) : nullptr) {
  if (bus && !keys) throw std::invalid_argument("a bus needs the cluster's keys");
}

Hub::~Hub() {
  if (bus_) {
    bus_->onMessage = nullptr;
    bus_->onState = nullptr;
  }
}

void Hub::start() {
  if (!bus_) return;
  bus_->onMessage = [this](const std::string& channel, const std::string& message) { busMessage(channel, message); };
  bus_->onState = [this](bool up) { busState(up); };
  bus_->subscribe(kRepliesPrefix + node_);
  bus_->subscribe(kArrivals);
}

void Hub::attach(const std::string& channel, std::shared_ptr<ComputerLink> computer) {
  const auto found = links_.find(channel);
  if (found != links_.end()) {
    // The same computer again (a reconnect the old socket has not noticed yet): the newest connection wins,
    // and what was sent down the old one goes down the new one.
    auto old = std::exchange(found->second.computer, std::move(computer));
    const auto inflight = takeInflight(found->second);
    old->replace();
    for (const auto& [id, item] : inflight) requeue(item);
  } else {
    const ComputerLink* added = computer.get();
    links_.emplace(channel, Link{std::move(computer), {}, 0, 0});
    if (bus_) {
      bus_->subscribe(kRequestsPrefix + channel);
      bus_->next(kGenerations, [this, channel, added, alive = std::weak_ptr<int>(alive_)](std::optional<long long> g) {
        if (!alive.expired()) numbered(channel, added, g);
      });
    }
  }
  arrived(channel);
  // Requests handed to another node for this computer: that node may have died with them. Here they are sure
  // to reach it. Taken before the parked ones go out, so that none of those goes twice.
  const auto elsewhere = handedOver(channel);
  redeliverWaiting(channel);
  resendHandedOver(elsewhere, std::nullopt);
}

std::vector<std::uint64_t> Hub::handedOver(const std::string& channel) const {
  std::vector<std::uint64_t> rids;
  if (!perChannel_.contains(channel)) return rids;
  for (const auto& [rid, p] : pending_) {
    if (p.channel == channel && !p.local && !p.parked) rids.push_back(rid);
  }
  return rids;
}

void Hub::resendHandedOver(const std::vector<std::uint64_t>& rids, std::optional<long long> arrival) {
  for (std::uint64_t rid : rids) {
    const auto found = pending_.find(rid);
    // One that may not be repeated stays with the node it went to: it answers, or says the request was lost.
    if (found == pending_.end() || !safeToRepeat(found->second.method, found->second.target)) continue;
    if (arrival) {
      if (found->second.resentFor == *arrival) continue;  // the old node sent it back for this arrival already
      found->second.resentFor = *arrival;
    }
    found->second.requeued = true;
    deliver(rid);
  }
}

std::map<std::int64_t, Hub::Inflight> Hub::takeInflight(Link& link) {
  auto inflight = std::exchange(link.inflight, {});
  for (const auto& [id, item] : inflight) inflightByDeadline_.erase(item.expiry);
  return inflight;
}

void Hub::forgetInflight(Link& link, std::map<std::int64_t, Inflight>::iterator item) {
  const std::string channel = item->second.channel;
  inflightByDeadline_.erase(item->second.expiry);
  link.inflight.erase(item);
  if (!link.inflight.empty()) return;
  link.computer->expectReplies(false);
  if (link.leaveWhenIdle && !link.leaving) sendAwayNow(channel, link);
}

void Hub::sendAwayNow(const std::string& channel, Link& link) {
  link.leaving = true;
  if (bus_) {
    // Said before the connection closes, so every node hears it before the computer's arrival elsewhere.
    moving(channel);
    publishTo(kArrivals, json::object{{"k", kMoving}, {"c", channel}}, "");
  }
  link.computer->goAway();
}

void Hub::moving(const std::string& channel) {
  const TimePoint until = clock_.now() + kMoveGrace;
  if (const auto found = moving_.find(channel); found != moving_.end()) movingByTime_.erase(found->second);
  moving_[channel] = movingByTime_.emplace(until, channel);
}

void Hub::arrived(const std::string& channel) {
  const auto found = moving_.find(channel);
  if (found == moving_.end()) return;
  movingByTime_.erase(found->second);
  moving_.erase(found);
}

void Hub::numbered(const std::string& channel, const ComputerLink* computer, std::optional<long long> generation) {
  const auto link = links_.find(channel);
  if (link == links_.end() || link->second.computer.get() != computer) return;  // gone already
  if (generation) {
    link->second.generation = *generation;
    if (link->second.newestElsewhere > *generation) {
      // The computer has meanwhile connected to another node: this connection is the stale one.
      const auto stale = link->second.computer;
      detach(channel, stale.get());
      stale->replace();
      return;
    }
  }
  json::object arrival{{"k", kArrival}, {"c", channel}};
  if (generation) arrival["g"] = *generation;
  publishTo(kArrivals, std::move(arrival), "");
}

std::size_t Hub::sendAway(std::size_t most, bool evenBusy) {
  std::size_t asked = 0;
  const auto goAway = [&](const std::string& channel, Link& link) {
    sendAwayNow(channel, link);
    ++asked;
  };
  // Idle computers first; a busy one whose turn comes goes the moment its last reply is in, so the leaving stays
  // spread over the drain rather than every watched computer going together when it ends.
  for (auto& [channel, link] : links_) {
    if (asked == most) return asked;
    if (!link.leaving && (link.inflight.empty() || evenBusy)) goAway(channel, link);
  }
  for (auto& [channel, link] : links_) {
    if (asked == most) return asked;
    if (link.leaving || link.leaveWhenIdle) continue;
    link.leaveWhenIdle = true;
    ++asked;
  }
  return asked;
}

void Hub::detach(const std::string& channel, const ComputerLink* computer, bool tooLarge) {
  const auto found = links_.find(channel);
  if (found == links_.end() || found->second.computer.get() != computer) return;  // already replaced
  const auto inflight = takeInflight(found->second);
  links_.erase(found);
  if (bus_) bus_->unsubscribe(kRequestsPrefix + channel);
  for (const auto& [id, item] : inflight) {
    if (tooLarge) {
      failInflight(item, "too-large");
    } else {
      requeue(item);
    }
  }
}

void Hub::failInflight(const Inflight& inflight, const std::string& error) {
  if (!inflight.origin.empty()) return publishError(inflight, error);
  finish(inflight.rid, tooLargeReply());
}

void Hub::publishError(const Inflight& inflight, std::string_view error) {
  json::object header{{"k", kError}, {"r", inflight.rid}, {"c", inflight.channel}};
  if (replacedFor_) header["g"] = *replacedFor_;
  publishTo(kRepliesPrefix + inflight.origin, std::move(header), error);
}

bool Hub::fromComputer(const std::string& channel, const ComputerLink* computer, std::string_view text,
                       std::shared_ptr<void> hold) {
  const auto message = parseObject(text);
  if (message && message->contains("ping") && !message->contains("id")) return false;  // the keep-alive
  const auto id = message ? integerMember(*message, "id") : std::nullopt;
  auto body = message ? textMember(*message, "b") : std::nullopt;
  if (!id || !body) {
    ++metrics_.malformedMessages;
    return false;
  }
  const auto found = links_.find(channel);
  if (found == links_.end() || found->second.computer.get() != computer) return false;  // a replaced connection
  const auto item = found->second.inflight.find(*id);
  if (item == found->second.inflight.end()) return false;  // late, or never asked
  const Inflight inflight = item->second;
  forgetInflight(found->second, item);
  answer(inflight, std::move(*body), std::move(hold));
  return true;
}

void Hub::forward(const std::string& channel, std::string method, std::string target, std::chrono::seconds timeout,
                  Respond respond) {
  std::size_t& waiting = perChannel_[channel];
  if (waiting >= limits_.maxOutstanding) {
    if (waiting == 0) perChannel_.erase(channel);
    ++metrics_.busy;
    return respond(errorReply(429, "too many requests waiting for this computer", WatchReply::Outcome::busy));
  }
  ++waiting;
  const std::uint64_t rid = ++nextRid_;
  const TimePoint deadline = clock_.now() + timeout;
  pending_.emplace(rid, Pending{channel, std::move(method), std::move(target), deadline, std::move(respond),
                                pendingByDeadline_.emplace(deadline, rid)});
  deliver(rid);
}

void Hub::deliver(std::uint64_t rid) {
  const auto found = pending_.find(rid);
  if (found == pending_.end()) return;
  Pending& p = found->second;
  if (const auto link = links_.find(p.channel); link != links_.end()) {
    p.local = true;
    sendDown(p.channel, link->second, "", rid, p.method, p.target, p.deadline);
    return;
  }
  p.local = false;
  if (!bus_) return absentOrPark(rid);
  if (!bus_->up()) return finish(rid, unavailableReply());
  const std::string busChannel = kRequestsPrefix + p.channel;
  const auto message = seal_->seal(
      busChannel, json::object{{"k", kRequest}, {"r", rid}, {"c", p.channel}},
      json::serialize(json::object{{"p", p.target}, {"m", p.method}, {"w", epochMilliseconds(p.deadline)}}));
  if (!message) return finish(rid, unavailableReply());
  bus_->publish(busChannel, *message, [this, rid, alive = std::weak_ptr<int>(alive_)](std::optional<long long> heard) {
    if (alive.expired()) return;
    if (!heard) return finish(rid, unavailableReply());
    if (*heard == 0) absentOrPark(rid);
  });
}

void Hub::sendDown(const std::string& channel, Link& link, const std::string& origin, std::uint64_t rid,
                   const std::string& method, const std::string& target, TimePoint deadline) {
  Inflight item{origin, channel, rid, {}};
  // Every request in flight may bring a large reply: the node holds only so many.
  if (inflightByDeadline_.size() >= limits_.maxInflight) {
    ++metrics_.busy;
    if (!origin.empty()) return publishError(item, "busy");
    return finish(rid, errorReply(429, "this relay node is too busy, try again shortly", WatchReply::Outcome::busy));
  }
  const std::int64_t id = ++nextId_;
  // Kept (and a large reply allowed) until the watch's deadline; a reply after that has nobody left to go to.
  const TimePoint latest = clock_.now() + limits_.pairTimeout;
  item.expiry = inflightByDeadline_.emplace(std::min(deadline, latest), InflightRef{channel, id});
  link.inflight.emplace(id, std::move(item));
  link.computer->expectReplies(true);
  // Written straight rather than through an object: this is on the path of every relayed request.
  link.computer->send("{\"id\":" + std::to_string(id) + ",\"p\":" + json::serialize(json::string_view(target)) +
                      ",\"m\":" + json::serialize(json::string_view(method)) + "}");
}

void Hub::absentOrPark(std::uint64_t rid) {
  const auto found = pending_.find(rid);
  if (found == pending_.end()) return;
  if (found->second.local) return;  // old news: it has meanwhile gone down a connection here
  // The computer may have connected here while the other node was saying it is gone: parked now, the request
  // would wait for an arrival that has already happened.
  if (links_.contains(found->second.channel)) return deliver(rid);
  if (!found->second.requeued) {
    if (!moving_.contains(found->second.channel)) return finish(rid, absentReply());
    found->second.untilMoved = true;  // answered "not connected" if the computer is not back in time
  }
  found->second.parked = true;
  parked_[found->second.channel].insert(rid);
}

void Hub::requeue(const Inflight& inflight) {
  if (!inflight.origin.empty()) return publishError(inflight, "requeue");
  again(inflight.rid);
}

void Hub::again(std::uint64_t rid) {
  const auto found = pending_.find(rid);
  if (found == pending_.end()) return;
  if (!safeToRepeat(found->second.method, found->second.target)) return finish(rid, droppedReply());
  found->second.requeued = true;
  deliver(rid);
}

void Hub::redeliverWaiting(const std::string& channel) {
  const auto found = parked_.find(channel);
  if (found == parked_.end()) return;
  const auto rids = std::move(found->second);
  parked_.erase(found);
  for (std::uint64_t rid : rids) {
    if (const auto p = pending_.find(rid); p != pending_.end()) {
      p->second.parked = false;
      deliver(rid);
    }
  }
}

void Hub::answer(const Inflight& inflight, std::string body, std::shared_ptr<void> hold) {
  if (!inflight.origin.empty()) {
    // Sealed for the entry node: a pairing reply carries the computer's key.
    publishTo(kRepliesPrefix + inflight.origin,
              json::object{{"k", kAnswer}, {"r", inflight.rid}, {"c", inflight.channel}}, body, std::move(hold));
    return;
  }
  WatchReply reply;
  reply.outcome = WatchReply::Outcome::answered;
  reply.body = std::move(body);
  reply.hold = std::move(hold);
  finish(inflight.rid, std::move(reply));
}

void Hub::finish(std::uint64_t rid, WatchReply reply) {
  const auto found = pending_.find(rid);
  if (found == pending_.end()) return;
  Pending p = std::move(found->second);
  pending_.erase(found);
  pendingByDeadline_.erase(p.expiry);
  if (const auto count = perChannel_.find(p.channel); count != perChannel_.end() && --count->second == 0)
    perChannel_.erase(count);
  if (p.parked) {
    if (const auto set = parked_.find(p.channel); set != parked_.end()) {
      set->second.erase(rid);
      if (set->second.empty()) parked_.erase(set);
    }
  }
  switch (reply.outcome) {
    case WatchReply::Outcome::answered:
      ++metrics_.requestsRelayed;
      break;
    case WatchReply::Outcome::absent:
      ++metrics_.absent;
      break;
    case WatchReply::Outcome::timeout:
      ++metrics_.timeouts;
      break;
    case WatchReply::Outcome::unavailable:
      ++metrics_.unavailable;
      break;
    default:
      break;
  }
  p.respond(std::move(reply));
}

void Hub::sweep() {
  const TimePoint now = clock_.now();
  // Both tables are ordered by deadline: only what is due is looked at.
  while (!pendingByDeadline_.empty() && pendingByDeadline_.begin()->first <= now)
    finish(pendingByDeadline_.begin()->second,
           errorReply(504, "computer did not answer in time", WatchReply::Outcome::timeout));
  while (!inflightByDeadline_.empty() && inflightByDeadline_.begin()->first <= now) {
    const InflightRef ref = inflightByDeadline_.begin()->second;
    if (const auto link = links_.find(ref.channel); link != links_.end()) {
      if (const auto item = link->second.inflight.find(ref.id); item != link->second.inflight.end()) {
        forgetInflight(link->second, item);
        continue;
      }
    }
    inflightByDeadline_.erase(inflightByDeadline_.begin());  // cannot happen: entries leave with their request
  }
  while (!movingByTime_.empty() && movingByTime_.begin()->first <= now) {
    const std::string channel = movingByTime_.begin()->second;
    arrived(channel);  // not in time: forgotten, and what waited only for it is answered
    std::vector<std::uint64_t> gone;
    if (const auto set = parked_.find(channel); set != parked_.end()) {
      for (std::uint64_t rid : set->second) {
        if (const auto p = pending_.find(rid); p != pending_.end() && p->second.untilMoved) gone.push_back(rid);
      }
    }
    for (std::uint64_t rid : gone) finish(rid, absentReply());
  }
  if (seal_) seal_->prune();
}

void Hub::publishTo(const std::string& busChannel, json::object header, std::string_view body,
                    std::shared_ptr<void> hold) {
  if (!bus_) return;
  const auto message = seal_->seal(busChannel, std::move(header), body);
  if (!message) return;  // no random bytes for the nonce: the other node's deadline answers
  // The budget is given back once Redis has taken the message.
  bus_->publish(busChannel, *message, [hold = std::move(hold)](std::optional<long long>) {});
}

void Hub::busMessage(const std::string& busChannel, const std::string& text) {
  auto opened = seal_->open(busChannel, text);
  if (!opened) {
    ++metrics_.busRejected;
    return;
  }
  const auto kind = textMember(opened->header, "k");
  if (busChannel == kRepliesPrefix + node_ && (kind == kAnswer || kind == kError))
    return busReply(opened->header, std::move(opened->body));
  if (busChannel == kArrivals && kind == kArrival) return busArrival(opened->header);
  if (busChannel == kArrivals && kind == kMoving) {
    const auto channel = textMember(opened->header, "c");
    if (channel && !links_.contains(*channel)) moving(*channel);
    return;
  }
  if (busChannel.starts_with(kRequestsPrefix) && kind == kRequest)
    return busRequest(busChannel.substr(kRequestsPrefix.size()), opened->header, opened->body);
  ++metrics_.busRejected;
}

void Hub::busReply(const json::object& header, std::string body) {
  const auto rid = integerMember(header, "r");
  const auto channel = textMember(header, "c");
  if (!rid || !channel) return;
  const auto r = static_cast<std::uint64_t>(*rid);
  // Only for a request of ours that waits for that computer.
  const auto found = pending_.find(r);
  if (found == pending_.end() || found->second.channel != *channel) return;
  if (textMember(header, "k") == kAnswer) {
    auto hold = budget_ && body.size() > limits_.maxUnsolicited ? budget_->take(body.size()) : nullptr;
    return answer(Inflight{"", *channel, r, {}}, std::move(body), std::move(hold));
  }
  if (body == "requeue") {
    // Sent back because the computer arrived elsewhere: once for that arrival, whichever word came first.
    if (const auto arrival = integerMember(header, "g")) {
      if (found->second.resentFor == *arrival) return;
      found->second.resentFor = *arrival;
    }
    again(r);
  } else if (body == "too-large") {
    finish(r, tooLargeReply());
  } else if (body == "absent") {
    absentOrPark(r);
  } else if (body == "busy") {
    finish(r, errorReply(429, "the computer's relay node is too busy, try again shortly", WatchReply::Outcome::busy));
  }
}

void Hub::busArrival(const json::object& header) {
  const auto channel = textMember(header, "c");
  const auto node = textMember(header, "o");
  if (!channel || !node || *node == node_) return;
  // The computer connected to another node: a connection still held here is stale, unless it is the newer one
  // and this arrival is old news that was still on its way. Without numbers (the bus failed to give one), the
  // arrival counts as the newer.
  arrived(*channel);
  const auto generation = integerMember(header, "g");
  if (const auto link = links_.find(*channel); link != links_.end()) {
    Link& held = link->second;
    if (generation && held.generation == 0) {
      held.newestElsewhere = std::max<long long>(held.newestElsewhere, *generation);  // judged when our number comes
    } else if (!generation || *generation > held.generation) {
      const auto computer = held.computer;
      replacedFor_ = generation;
      detach(*channel, computer.get());
      replacedFor_.reset();
      computer->replace();
    }
  }
  // Requests handed to another node may have gone down a connection that has just been replaced, or whose node
  // died without a word: sent again, once, to where the computer is now.
  const auto elsewhere = handedOver(*channel);
  redeliverWaiting(*channel);
  resendHandedOver(elsewhere, generation);
}

void Hub::busRequest(const std::string& channel, const json::object& header, const std::string& body) {
  const auto origin = textMember(header, "o");
  const auto rid = integerMember(header, "r");
  const auto named = textMember(header, "c");
  const auto request = parseObject(body);
  const auto target = request ? textMember(*request, "p") : std::nullopt;
  const auto deadline = request ? integerMember(*request, "w") : std::nullopt;
  if (!origin || !rid || named != channel || !target || !deadline) return;
  const Inflight item{*origin, channel, static_cast<std::uint64_t>(*rid), {}};
  const auto link = links_.find(channel);
  if (link == links_.end()) return publishError(item, "absent");
  sendDown(channel, link->second, *origin, item.rid, textMember(*request, "m").value_or("GET"), *target,
           fromEpochMilliseconds(*deadline));
}

void Hub::busState(bool up) {
  if (up) return;
  // Replies from other nodes can no longer reach us: say so now rather than at the deadline.
  std::vector<std::uint64_t> remote;
  for (const auto& [rid, p] : pending_) {
    if (!p.local) remote.push_back(rid);
  }
  for (std::uint64_t rid : remote) finish(rid, unavailableReply());
}

}  // namespace kestrova::relay_service
