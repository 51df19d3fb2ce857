// Two hubs on a message bus whose deliveries the test releases one at a time, so that the orders a real Redis
// allows only now and then can be played out exactly.

#include "relay_fixture.h"
#include "relay_service/bus_seal.h"
#include "relay_service/cluster_keys.h"
#include "relay_service/hub.h"
#include "relay_service/limits.h"
#include "relay_service/message_bus.h"
#include "relay_service/metrics.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrova::relay_service::test {
namespace {

class HeldBus;

// Every published message waits here until the test releases it. Who hears it is decided when it is published,
// as Redis does; an unsubscribe takes effect only when the test lets it.
struct HeldNetwork {
  struct Delivery {
    HeldBus* to;
    std::string channel;
    std::string message;
  };
  std::vector<HeldBus*> buses;
  std::deque<Delivery> waiting;
  long long counter = 0;

  // Delivers the oldest waiting message whose channel starts with `prefix`; false when there is none.
  bool release(const std::string& prefix = "");
  void releaseAll() {
    while (release()) {
    }
  }
};

class HeldBus final : public MessageBus {
 public:
  explicit HeldBus(HeldNetwork& network) : network_(network) { network_.buses.push_back(this); }
  bool up() const override { return true; }
  void publish(const std::string& channel, const std::string& message,
               std::function<void(std::optional<long long>)> done) override {
    long long heard = 0;
    for (HeldBus* bus : network_.buses) {
      if (!bus->subscribed.contains(channel)) continue;
      network_.waiting.push_back({bus, channel, message});
      ++heard;
    }
    if (done) done(heard);
  }
  void subscribe(const std::string& channel) override { subscribed.insert(channel); }
  void next(const std::string&, std::function<void(std::optional<long long>)> done) override {
    const long long number = ++network_.counter;  // drawn now, as Redis would; the answer may be held back
    if (holdNext) {
      *holdNext = [done = std::move(done), number] { done(number); };
      return;
    }
    done(number);
  }
  std::function<void()>* holdNext = nullptr;
  void unsubscribe(const std::string& channel) override {
    if (holdUnsubscribes) {
      heldUnsubscribes.push_back(channel);
    } else {
      subscribed.erase(channel);
    }
  }

  std::set<std::string> subscribed;
  bool holdUnsubscribes = false;
  std::vector<std::string> heldUnsubscribes;

 private:
  HeldNetwork& network_;
};

bool HeldNetwork::release(const std::string& prefix) {
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (!it->channel.starts_with(prefix)) continue;
    const Delivery delivery = *it;
    waiting.erase(it);
    if (delivery.to->onMessage) delivery.to->onMessage(delivery.channel, delivery.message);
    return true;
  }
  return false;
}

class Computer final : public ComputerLink {
 public:
  void send(std::string text) override { sent.push_back(std::move(text)); }
  void replace() override { replaced = true; }
  void expectReplies(bool) override {}
  std::vector<std::string> sent;
  bool replaced = false;
};

ClusterKeys keysOf(const std::string& secret) {
  std::string error;
  return *ClusterKeys::derive(secret, error);
}

struct Node {
  explicit Node(HeldNetwork& network, const Clock& clock, const std::string& secret = kClusterSecret)
      : keys(keysOf(secret)), bus(network), hub(clock, limits, metrics, &bus, &keys) {
    hub.start();
  }
  ClusterKeys keys;
  Limits limits;
  Metrics metrics;
  HeldBus bus;
  Hub hub;
};

const std::string kChannel = "channel-of-the-key";
const std::string kOtherChannel = "channel-of-another-key";
const std::string kRequestsChannel = "kestrova-relay:m:" + kChannel;

// Two nodes, A and B, on one held bus.
class HubOnABus : public ::testing::Test {
 protected:
  ManualClock clock;
  ManualClock behind;  // B's clock is slow: the nodes' order must not come from their clocks
  HeldNetwork network;
  Node a{network, clock};
  Node b{network, behind};
};

TEST_F(HubOnABus, AComputerThatArrivesWhileTheOtherNodeSaysItIsGoneGetsTheWaitingRequest) {
  auto first = std::make_shared<Computer>();
  a.hub.attach(kChannel, first);
  network.releaseAll();

  std::optional<WatchReply> reply;
  b.hub.forward(kChannel, "GET", "/state?since=4&wait=12", std::chrono::seconds(30),
                [&](WatchReply r) { reply = std::move(r); });
  network.releaseAll();
  ASSERT_EQ(first->sent.size(), 1u);

  // The computer leaves A. A's unsubscribe has not reached the bus yet, so B's next try still reaches A, which
  // answers "absent"; that answer is held back while the computer connects to B.
  a.bus.holdUnsubscribes = true;
  a.hub.detach(kChannel, first.get());
  ASSERT_TRUE(network.release("kestrova-relay:n:"));  // A asks B to send the request again
  ASSERT_TRUE(network.release(kRequestsChannel));     // B's request reaches A, which no longer has the computer
  auto second = std::make_shared<Computer>();
  b.hub.attach(kChannel, second);
  network.releaseAll();  // A's "absent" reaches B after the computer did

  ASSERT_EQ(second->sent.size(), 1u);
  EXPECT_NE(second->sent[0].find("/state?since=4&wait=12"), std::string::npos) << second->sent[0];
  EXPECT_FALSE(reply.has_value());
}

TEST_F(HubOnABus, AnArrivalStillOnItsWayDoesNotCloseTheNewerConnection) {
  // The computer connects to A, and a moment later, before A's arrival has reached B, to B.
  clock.advance(std::chrono::seconds(10));
  auto first = std::make_shared<Computer>();
  a.hub.attach(kChannel, first);
  auto second = std::make_shared<Computer>();
  b.hub.attach(kChannel, second);
  network.releaseAll();

  // The newer connection stays; the older one is the one closed.
  EXPECT_FALSE(second->replaced);
  EXPECT_TRUE(first->replaced);
  EXPECT_EQ(b.hub.computers(), 1u);
  EXPECT_EQ(a.hub.computers(), 0u);
}

TEST_F(HubOnABus, AnArrivalHeardBeforeTheNodeKnowsItsOwnPlaceIsJudgedWhenItDoes) {
  // The computer connects to B, whose number is slow to come back; meanwhile it connects to A, and A's arrival
  // reaches B first.
  auto first = std::make_shared<Computer>();
  std::function<void()> late;
  b.bus.holdNext = &late;
  b.hub.attach(kChannel, first);
  b.bus.holdNext = nullptr;
  auto second = std::make_shared<Computer>();
  a.hub.attach(kChannel, second);
  network.releaseAll();
  EXPECT_FALSE(first->replaced);  // B cannot tell yet which is newer
  late();                         // B's number is the lower: its connection is the stale one
  network.releaseAll();
  EXPECT_TRUE(first->replaced);
  EXPECT_FALSE(second->replaced);
  EXPECT_EQ(a.hub.computers(), 1u);
  EXPECT_EQ(b.hub.computers(), 0u);
}

// Someone who can read and publish on the bus, but has not the cluster's secret: every trick below is shown to
// the node it aims at, and none of them gets anything done.
TEST_F(HubOnABus, APublisherWithoutTheSecretGetsNothingAccepted) {
  Node c{network, clock};
  auto computer = std::make_shared<Computer>();
  auto another = std::make_shared<Computer>();
  a.hub.attach(kChannel, computer);
  a.hub.attach(kOtherChannel, another);
  network.releaseAll();

  // Two watches on B and one on C wait for the computer on A; B's first request and its reply are kept as they
  // crossed the bus.
  std::vector<std::optional<WatchReply>> replies(3);
  auto watch = [&](Node& node, int i, const std::string& target) {
    node.hub.forward(kChannel, "GET", target, std::chrono::seconds(30), [&, i](WatchReply r) { replies[i] = r; });
  };
  watch(b, 0, "/pairask?watch=Ann");
  ASSERT_FALSE(network.waiting.empty());
  const auto request = network.waiting.back();
  watch(b, 1, "/state");
  watch(c, 2, "/state");
  network.releaseAll();
  ASSERT_EQ(computer->sent.size(), 3u);
  const auto id = boost::json::parse(computer->sent[0]).at("id").as_int64();
  ASSERT_TRUE(a.hub.fromComputer(kChannel, computer.get(),
                                 R"({"id":)" + std::to_string(id) + R"(,"b":"{\"ok\":true,\"key\":\"THE-KEY\"}"})"));
  ASSERT_EQ(network.waiting.size(), 1u);
  const auto reply = network.waiting.back();
  network.waiting.clear();
  const std::string rB = "kestrova-relay:n:" + b.hub.node();
  const std::string rC = "kestrova-relay:n:" + c.hub.node();

  const ClusterKeys wrongKeys = keysOf("a-secret-that-is-not-the-cluster-secret");
  BusSeal forger(wrongKeys, "mallory", clock);
  auto forged = [&](const std::string& channel, boost::json::object header, const std::string& body) {
    return *forger.seal(channel, std::move(header), body);
  };
  // The header of a genuine message with one member changed; the sealed part left as it was.
  auto altered = [](const std::string& message, const std::string& name, boost::json::value value) {
    const std::size_t cut = message.find('\n');
    auto header = boost::json::parse(message.substr(0, cut)).as_object();
    header[name] = std::move(value);
    return boost::json::serialize(header) + message.substr(cut);
  };
  struct Trick {
    const char* what;
    Node& to;
    std::string channel;
    std::string message;
  };
  const Trick tricks[] = {
      {"a reply sealed under another secret", b, rB,
       forged(rB, {{"k", "a"}, {"r", 1}, {"c", kChannel}}, R"({"ok":true,"key":"ATTACKER-CHOSEN"})")},
      {"a reply in the clear", b, rB, R"({"r":1,"e":"too-large"})"},
      {"a genuine reply moved to another request", b, rB, altered(reply.message, "r", 2)},
      {"a genuine reply sent to another node with a request of that id", c, rC, reply.message},
      {"a genuine reply said to come from another node", b, rB, altered(reply.message, "o", "mallory")},
      {"a request sealed under another secret", a, kRequestsChannel,
       forged(kRequestsChannel, {{"k", "q"}, {"r", 9}, {"c", kChannel}}, R"({"p":"/raw?m=90","m":"POST","w":0})")},
      {"a genuine request again", a, kRequestsChannel, request.message},
      {"a genuine request moved to another computer", a, "kestrova-relay:m:" + kOtherChannel,
       altered(request.message, "c", boost::json::string(kOtherChannel))},
      {"an arrival sealed under another secret", a, "kestrova-relay:online",
       forged("kestrova-relay:online", {{"k", "on"}, {"c", kChannel}}, "")},
  };
  for (const Trick& trick : tricks) {
    SCOPED_TRACE(trick.what);
    const auto rejected = trick.to.metrics.busRejected;
    trick.to.bus.onMessage(trick.channel, trick.message);
    EXPECT_EQ(trick.to.metrics.busRejected, rejected + 1);
    for (const auto& r : replies) EXPECT_FALSE(r.has_value()) << r->body;
    EXPECT_EQ(computer->sent.size(), 3u);
    EXPECT_TRUE(another->sent.empty());
    EXPECT_FALSE(computer->replaced);
    EXPECT_TRUE(network.waiting.empty());
  }

  // The genuine reply goes where it was meant to, once.
  b.bus.onMessage(rB, reply.message);
  ASSERT_TRUE(replies[0]);
  EXPECT_EQ(replies[0]->body, R"({"ok":true,"key":"THE-KEY"})");
  b.bus.onMessage(rB, reply.message);
  EXPECT_EQ(b.metrics.busRejected, 5u);
  // Nothing a reader of the bus saw holds the computer's key.
  EXPECT_EQ(reply.message.find("THE-KEY"), std::string::npos);
}

TEST_F(HubOnABus, AStaleMessageIsRefused) {
  auto computer = std::make_shared<Computer>();
  a.hub.attach(kChannel, computer);
  network.releaseAll();
  b.hub.forward(kChannel, "GET", "/state", std::chrono::seconds(30), [](WatchReply) {});
  // Held back for longer than a message stays fresh: whoever kept it cannot use it later.
  clock.advance(BusSeal::kFreshness + std::chrono::seconds(1));
  network.releaseAll();
  EXPECT_TRUE(computer->sent.empty());
  EXPECT_EQ(a.metrics.busRejected, 1u);
}

TEST_F(HubOnABus, AComputerThatMovesGetsAWaitingReadOnceAndACommandWithoutRidIsNotRepeated) {
  Node c{network, clock};
  auto first = std::make_shared<Computer>();
  a.hub.attach(kChannel, first);
  network.releaseAll();
  std::optional<WatchReply> read, command;
  c.hub.forward(kChannel, "GET", "/state?since=1&wait=12", std::chrono::seconds(30),
                [&](WatchReply r) { read = std::move(r); });
  c.hub.forward(kChannel, "POST", "/do?c=play", std::chrono::seconds(30),
                [&](WatchReply r) { command = std::move(r); });
  network.releaseAll();
  ASSERT_EQ(first->sent.size(), 2u);
  // The computer connects to B. C hears of it, and A sends back what went down its connection, now closed.
  auto second = std::make_shared<Computer>();
  b.hub.attach(kChannel, second);
  network.releaseAll();
  EXPECT_TRUE(first->replaced);
  ASSERT_EQ(second->sent.size(), 1u);
  EXPECT_NE(second->sent[0].find("/state?since=1&wait=12"), std::string::npos);
  EXPECT_FALSE(read.has_value());
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->status, 502u);
}

// A draining node sends its computer away: a watch's read that reaches any node while the computer is between
// nodes waits for it rather than hear "not connected", and one for a computer that never comes back is answered
// once the grace is over. A channel nobody sent away is answered at once, as before.
TEST_F(HubOnABus, ARequestForAComputerBetweenNodesWaitsForItsArrival) {
  auto first = std::make_shared<Computer>();
  a.hub.attach(kChannel, first);
  network.releaseAll();
  ASSERT_EQ(a.hub.sendAway(1, false), 1u);
  EXPECT_TRUE(first->replaced);
  a.hub.detach(kChannel, first.get());
  network.releaseAll();

  std::optional<WatchReply> atB, atA, other;
  b.hub.forward(kChannel, "GET", "/state?since=3&wait=12", std::chrono::seconds(30),
                [&](WatchReply r) { atB = std::move(r); });
  a.hub.forward(kChannel, "GET", "/project", std::chrono::seconds(30), [&](WatchReply r) { atA = std::move(r); });
  b.hub.forward(kOtherChannel, "GET", "/state", std::chrono::seconds(30), [&](WatchReply r) { other = std::move(r); });
  network.releaseAll();
  EXPECT_FALSE(atB.has_value());
  EXPECT_FALSE(atA.has_value());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 503u);

  auto second = std::make_shared<Computer>();
  b.hub.attach(kChannel, second);
  network.releaseAll();
  ASSERT_EQ(second->sent.size(), 2u);
  EXPECT_NE(second->sent[0].find("/state?since=3&wait=12"), std::string::npos) << second->sent[0];
  EXPECT_NE(second->sent[1].find("/project"), std::string::npos) << second->sent[1];

  // Sent away again, and this time it does not come back.
  ASSERT_EQ(b.hub.sendAway(1, true), 1u);
  b.hub.detach(kChannel, second.get());
  network.releaseAll();
  std::optional<WatchReply> late;
  a.hub.forward(kChannel, "GET", "/state", std::chrono::seconds(30), [&](WatchReply r) { late = std::move(r); });
  network.releaseAll();
  clock.advance(std::chrono::seconds(4));
  a.hub.sweep();
  EXPECT_FALSE(late.has_value());
  clock.advance(std::chrono::seconds(2));
  a.hub.sweep();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, 503u);
  EXPECT_NE(late->body.find("computer not connected"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::relay_service::test
