#include "relay_service/hub.h"

#include "relay_service/message_bus.h"

#include <openssl/rand.h>
#include <boost/json.hpp>

namespace kestrova::relay_service {

namespace json = boost::json;

namespace {

const std::string kRequestsPrefix = "kestrova-relay:m:";
const std::string kRepliesPrefix = "kestrova-relay:n:";
const std::string kArrivals = "kestrova-relay:online";

std::string randomNode() {
  unsigned char bytes[8] = {};
  RAND_bytes(bytes, sizeof bytes);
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
WatchReply unavailableReply() {
  return errorReply(503, "relay storage unavailable, try again shortly", WatchReply::Outcome::unavailable);
}
}  // namespace

Hub::Hub(const Clock& clock, const Limits& limits, Metrics& metrics, MessageBus* bus)
    : clock_(clock), limits_(limits), metrics_(metrics), bus_(bus), node_(randomNode()) {}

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
    auto inflight = std::exchange(found->second.inflight, {});
    found->second.attachedAt = clock_.now();
    old->replace();
    for (const auto& [id, item] : inflight) requeue(item);
  } else {
    const TimePoint now = clock_.now();
    links_.emplace(channel, Link{std::move(computer), {}, now});
    if (bus_) {
      bus_->subscribe(kRequestsPrefix + channel);
      publishTo(kArrivals, json::serialize(json::object{{"c", channel}, {"n", node_}, {"t", epochMilliseconds(now)}}));
    }
  }
  redeliverWaiting(channel);
}

void Hub::detach(const std::string& channel, const ComputerLink* computer) {
  const auto found = links_.find(channel);
  if (found == links_.end() || found->second.computer.get() != computer) return;  // already replaced
  const auto inflight = std::move(found->second.inflight);
  links_.erase(found);
  if (bus_) bus_->unsubscribe(kRequestsPrefix + channel);
  for (const auto& [id, item] : inflight) requeue(item);
}

void Hub::fromComputer(const std::string& channel, const ComputerLink* computer, std::string_view text) {
  const auto message = parseObject(text);
  if (message && message->contains("ping") && !message->contains("id")) return;  // the keep-alive
  const auto id = message ? integerMember(*message, "id") : std::nullopt;
  const auto body = message ? textMember(*message, "b") : std::nullopt;
  if (!id || !body) {
    ++metrics_.malformedMessages;
    return;
  }
  const auto found = links_.find(channel);
  if (found == links_.end() || found->second.computer.get() != computer) return;  // a replaced connection
  const auto item = found->second.inflight.find(*id);
  if (item == found->second.inflight.end()) return;  // late, or never asked
  const Inflight inflight = item->second;
  found->second.inflight.erase(item);
  answer(inflight.origin, inflight.rid, *body);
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
  pending_.emplace(rid,
                   Pending{channel, std::move(method), std::move(target), clock_.now() + timeout, std::move(respond)});
  deliver(rid);
}

void Hub::deliver(std::uint64_t rid) {
  const auto found = pending_.find(rid);
  if (found == pending_.end()) return;
  Pending& p = found->second;
  if (const auto link = links_.find(p.channel); link != links_.end()) {
    p.local = true;
    sendDown(link->second, "", rid, p.method, p.target);
    return;
  }
  p.local = false;
  if (!bus_) return absentOrPark(rid);
  if (!bus_->up()) return finish(rid, unavailableReply());
  const std::string message = json::serialize(json::object{{"n", node_}, {"r", rid}, {"p", p.target}, {"m", p.method}});
  bus_->publish(kRequestsPrefix + p.channel, message,
                [this, rid, alive = std::weak_ptr<int>(alive_)](std::optional<long long> heard) {
                  if (alive.expired()) return;
                  if (!heard) return finish(rid, unavailableReply());
                  if (*heard == 0) absentOrPark(rid);
                });
}

void Hub::sendDown(Link& link, const std::string& origin, std::uint64_t rid, const std::string& method,
                   const std::string& target) {
  const std::int64_t id = ++nextId_;
  // Kept until the longest deadline has passed; a reply after that has nobody left to go to.
  link.inflight.emplace(id, Inflight{origin, rid, clock_.now() + limits_.pairTimeout + std::chrono::seconds(5)});
  link.computer->send(json::serialize(json::object{{"id", id}, {"p", target}, {"m", method}}));
}

void Hub::absentOrPark(std::uint64_t rid) {
  const auto found = pending_.find(rid);
  if (found == pending_.end()) return;
  // The computer may have connected here while the other node was saying it is gone: parked now, the request
  // would wait for an arrival that has already happened.
  if (links_.contains(found->second.channel)) return deliver(rid);
  if (!found->second.requeued) return finish(rid, absentReply());
  found->second.parked = true;
  parked_[found->second.channel].insert(rid);
}

void Hub::requeue(const Inflight& inflight) {
  if (!inflight.origin.empty()) {
    publishTo(kRepliesPrefix + inflight.origin, json::serialize(json::object{{"r", inflight.rid}, {"e", "requeue"}}));
    return;
  }
  const auto found = pending_.find(inflight.rid);
  if (found == pending_.end()) return;
  found->second.requeued = true;
  deliver(inflight.rid);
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

void Hub::answer(const std::string& origin, std::uint64_t rid, const std::string& body) {
  if (!origin.empty()) {
    publishTo(kRepliesPrefix + origin, json::serialize(json::object{{"r", rid}, {"b", body}}));
    return;
  }
  WatchReply reply;
  reply.outcome = WatchReply::Outcome::answered;
  reply.body = body;
  finish(rid, std::move(reply));
}

void Hub::finish(std::uint64_t rid, WatchReply reply) {
  const auto found = pending_.find(rid);
  if (found == pending_.end()) return;
  Pending p = std::move(found->second);
  pending_.erase(found);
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
  std::vector<std::uint64_t> late;
  for (const auto& [rid, p] : pending_) {
    if (p.deadline <= now) late.push_back(rid);
  }
  for (std::uint64_t rid : late)
    finish(rid, errorReply(504, "computer did not answer in time", WatchReply::Outcome::timeout));
  for (auto& [channel, link] : links_)
    std::erase_if(link.inflight, [&](const auto& item) { return item.second.forgetAt <= now; });
}

void Hub::publishTo(const std::string& busChannel, const std::string& message) {
  if (bus_) bus_->publish(busChannel, message, [](std::optional<long long>) {});
}

void Hub::busMessage(const std::string& busChannel, const std::string& text) {
  const auto message = parseObject(text);
  if (!message) return;
  if (busChannel == kRepliesPrefix + node_) {
    const auto rid = integerMember(*message, "r");
    if (!rid) return;
    const auto r = static_cast<std::uint64_t>(*rid);
    if (const auto body = textMember(*message, "b")) return answer("", r, *body);
    const auto error = textMember(*message, "e");
    if (error == "requeue") {
      if (const auto p = pending_.find(r); p != pending_.end()) {
        p->second.requeued = true;
        deliver(r);
      }
    } else if (error == "absent") {
      absentOrPark(r);
    }
    return;
  }
  if (busChannel == kArrivals) {
    const auto channel = textMember(*message, "c");
    const auto node = textMember(*message, "n");
    if (!channel || !node || *node == node_) return;
    // The computer connected to another node: a connection still held here is stale, unless it is the newer one
    // and this arrival is old news that was still on its way.
    const auto at = integerMember(*message, "t");
    if (const auto link = links_.find(*channel);
        link != links_.end() && !(at && *at < epochMilliseconds(link->second.attachedAt))) {
      const auto computer = link->second.computer;
      detach(*channel, computer.get());
      computer->replace();
    }
    redeliverWaiting(*channel);
    return;
  }
  if (busChannel.starts_with(kRequestsPrefix)) {
    const std::string channel = busChannel.substr(kRequestsPrefix.size());
    const auto origin = textMember(*message, "n");
    const auto rid = integerMember(*message, "r");
    const auto target = textMember(*message, "p");
    if (!origin || !rid || !target) return;
    const auto link = links_.find(channel);
    if (link == links_.end()) {
      publishTo(kRepliesPrefix + *origin, json::serialize(json::object{{"r", *rid}, {"e", "absent"}}));
      return;
    }
    sendDown(link->second, *origin, static_cast<std::uint64_t>(*rid), textMember(*message, "m").value_or("GET"),
             *target);
  }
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
