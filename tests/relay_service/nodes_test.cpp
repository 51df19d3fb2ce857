// Two nodes sharing a private redis-server: the computer on one, the watch on the other.

#include "redis_server.h"
#include "relay_fixture.h"
#include "relay_service/names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kestrova::relay_service::test {
namespace {

class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redisServerInstalled()) {
      if (std::getenv("KESTROVA_REQUIRE_REDIS")) FAIL() << "KESTROVA_REQUIRE_REDIS is set but there is no redis-server";
      GTEST_SKIP() << "redis-server is not installed (scripts/install-deps installs it)";
    }
    redis = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis->running());
    a = std::make_unique<Node>(clock, redis->port());
    b = std::make_unique<Node>(clock, redis->port());
    ASSERT_TRUE(a->started() && b->started());
    ASSERT_TRUE(eventually([&] { return healthy(*a) && healthy(*b); }));
  }
  static bool healthy(Node& node) { return http(node.port(), "GET", "/health").status == 200; }
  // A computer on `node`, subscribed, so that every node can reach it.
  std::unique_ptr<FakeComputer> connect(Node& node) {
    auto computer = std::make_unique<FakeComputer>(node.port(), kKey);
    EXPECT_TRUE(computer->open());
    EXPECT_TRUE(eventually([&] { return redis->subscribers("kestrova-relay:m:" + channelOf(kKey)) == 1; }));
    return computer;
  }
  // Answers the next request message with `body`; the path it carried.
  // Answers the computer's next request, which should be for `expected`; its target. A request it answered before
  // may come once more first (a watch's node sends a request in flight again when it hears of the computer's
  // arrival only after sending it): such a repeat is answered too and passed over.
  std::string answer(FakeComputer& computer, const std::string& body, const std::string& expected) {
    auto& seen = answered_[&computer];
    for (;;) {
      const auto request = computer.next();
      if (!request) return "<nothing>";
      computer.reply(request->at("id").as_int64(), body);
      std::string target(request->at("p").as_string());
      if (target == expected || !seen.contains(target)) {
        seen.insert(target);
        return target;
      }
    }
  }
  std::map<const FakeComputer*, std::set<std::string>> answered_;

  ManualClock clock;
  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<Node> a, b;
};

TEST_F(NodesTest, AWatchOnOneNodeReachesTheComputerOnTheOther) {
  auto computer = connect(*a);
  auto watch = httpAsync(b->port(), "GET", "/m/" + kKey + "/state?since=7&wait=12");
  EXPECT_EQ(answer(*computer, R"({"v":8,"playing":true})", "/state?since=7&wait=12"), "/state?since=7&wait=12");
  const HttpResult result = watch.get();
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, R"({"v":8,"playing":true})");
  // A key nobody connected with is absent on every node.
  EXPECT_EQ(http(b->port(), "GET", "/m/" + kOtherKey + "/state").body, R"({"error":"computer not connected"})");
  // Redis holds no key in the clear.
  for (const std::string& name : redis->keys()) EXPECT_EQ(name.find(kKey), std::string::npos) << name;
}

TEST_F(NodesTest, APairingCodeMadeOnOneNodePairsOnTheOtherOnce) {
  auto computer = connect(*a);
  const HttpResult made = http(a->port(), "POST", "/code", R"({"key":")" + kKey + R"(","name":"Studio"})");
  ASSERT_EQ(made.status, 200u);
  const std::string code(made.json().at("code").as_string());
  for (const std::string& name : redis->keys()) EXPECT_EQ(name.find(code), std::string::npos) << name;
  auto watch = httpAsync(b->port(), "POST", "/pair", R"({"code":")" + code + R"(","watch":"Ann"})");
  EXPECT_EQ(answer(*computer, R"({"ok":true,"key":")" + kKey + R"("})", "/pairask?watch=Ann"), "/pairask?watch=Ann");
  EXPECT_EQ(text(watch.get().json().at("key")), kKey);
  // Used once, on any node.
  EXPECT_EQ(http(a->port(), "POST", "/pair", R"({"code":")" + code + R"("})").status, 503u);
  EXPECT_EQ(http(b->port(), "POST", "/pair", R"({"code":")" + code + R"("})").status, 503u);
}

// Whoever can read and write Redis, without the cluster's secret: codes cannot be looked up by their name, and
// an entry made or moved there is no code.
TEST_F(NodesTest, AReaderOrWriterOfRedisCannotLearnOrPlantACode) {
  auto computer = connect(*a);
  auto codeFor = [&](const std::string& key) {
    return std::string(http(a->port(), "POST", "/code", R"({"key":")" + key + R"("})").json().at("code").as_string());
  };
  const std::string code = codeFor(kKey);
  std::vector<std::string> names;
  for (const std::string& name : redis->keys()) {
    if (name.starts_with("kestrova-relay:code:")) names.push_back(name);
  }
  ASSERT_EQ(names.size(), 1u);
  // Its name is not the plain hash a reader could try every code against, and its entry does not say whose it is.
  EXPECT_NE(names[0], "kestrova-relay:code:" + sha256Hex(code));
  EXPECT_EQ(redis->command({"HGET", names[0], "v"}).find(channelOf(kKey)), std::string::npos);
  for (const std::string& name : redis->keys()) EXPECT_EQ(name.find(channelOf(kKey)), std::string::npos) << name;

  // The writer asks for a code for a computer of its own, then moves the victim's entry under that code's name.
  const std::string mine = codeFor(kOtherKey);
  std::string mineName;
  for (const std::string& name : redis->keys()) {
    if (name.starts_with("kestrova-relay:code:") && name != names[0]) mineName = name;
  }
  ASSERT_FALSE(mineName.empty());
  const std::string victim = redis->command({"HGET", names[0], "v"});
  redis->command({"HSET", mineName, "v", victim});
  EXPECT_EQ(http(b->port(), "POST", "/pair", R"({"code":")" + mine + R"(","watch":"Eve"})").status, 503u);
  EXPECT_EQ(computer->unread(), 0u);
  // The victim's own code still works.
  auto watch = httpAsync(b->port(), "POST", "/pair", R"({"code":")" + code + R"("})");
  EXPECT_EQ(answer(*computer, R"({"ok":false})", "/pairask"), "/pairask");
  EXPECT_EQ(watch.get().status, 200u);
}

TEST_F(NodesTest, ASubscriptionLinkThatFallsSilentIsNoticedWithin30sAndHealthSaysSo) {
  redis->pause();
  // Nothing is asked of Redis: only the node's own questions can tell it has gone quiet.
  int seconds = 0;
  for (; seconds < 30 && healthy(*a); ++seconds) {
    clock.advance(std::chrono::seconds(1));
    a->sweep();
  }
  EXPECT_LE(seconds, 14);
  const HttpResult health = http(a->port(), "GET", "/health");
  EXPECT_EQ(health.status, 503u);
  EXPECT_EQ(text(health.json().at("problem")), "Redis at 127.0.0.1:" + std::to_string(redis->port()) +
                                                   " stopped answering on the subscription connection");
  redis->resume();
  EXPECT_TRUE(eventually([&] { return healthy(*a); }));
}

// The Redis user the operator's example sets up: nodes logged in as it do everything they need, and it may do
// nothing else.
TEST_F(NodesTest, NodesWorkAsTheExampleRedisUserThatCanDoNothingElse) {
  std::ifstream conf(KESTROVA_RELAY_REDIS_CONF);
  std::string line;
  const std::string prefix = "#   user kestrova-relay ";
  while (std::getline(conf, line) && !line.starts_with(prefix)) {
  }
  ASSERT_TRUE(line.starts_with(prefix)) << "no user line in " << KESTROVA_RELAY_REDIS_CONF;
  std::vector<std::string> setUser{"ACL", "SETUSER", "kestrova-relay"};
  std::istringstream rules(line.substr(prefix.size()));
  for (std::string rule; rules >> rule;) setUser.push_back(rule == ">PASSWORD" ? ">relay-password" : rule);
  ASSERT_EQ(redis->command(setUser), "OK");
  for (const auto& [command, allowed] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"GET", "kestrova-relay:x"}, true},
           {{"ROLE"}, true},  // with Sentinel, a node checks it found the master
           {{"GET", "other:x"}, false},
           {{"FLUSHALL"}, false},
           {{"CONFIG", "SET", "save", ""}, false},
           {{"PUBLISH", "other", "x"}, false},
       }) {
    std::vector<std::string> dryRun{"ACL", "DRYRUN", "kestrova-relay"};
    dryRun.insert(dryRun.end(), command.begin(), command.end());
    EXPECT_EQ(redis->command(dryRun) == "OK", allowed) << command[0];
  }

  ServiceConfig config;
  config.redisHost = "127.0.0.1";
  config.redisPort = redis->port();
  config.redisUser = "kestrova-relay";
  config.redisPassword = "relay-password";
  config.clusterSecret = kClusterSecret;
  Node c(clock, config), d(clock, config);
  ASSERT_TRUE(eventually([&] { return healthy(c) && healthy(d); }));
  auto computer = connect(c);
  auto watch = httpAsync(d.port(), "GET", "/m/" + kKey + "/state");
  EXPECT_EQ(answer(*computer, R"({"v":1})", "/state"), "/state");
  EXPECT_EQ(watch.get().status, 200u);
  EXPECT_EQ(http(c.port(), "POST", "/announce", R"({"key":")" + kKey + R"(","name":"Studio"})").status, 200u);
  EXPECT_EQ(http(d.port(), "GET", "/m/" + kKey).json().at("name"), "Studio");
  const std::string code(http(c.port(), "POST", "/code", R"({"key":")" + kKey + R"("})").json().at("code").as_string());
  EXPECT_EQ(http(d.port(), "POST", "/pair", R"({"code":"AAAAAA"})").status, 503u);
  auto pair = httpAsync(d.port(), "POST", "/pair", R"({"code":")" + code + R"("})");
  EXPECT_EQ(answer(*computer, R"({"ok":false})", "/pairask"), "/pairask");
  EXPECT_EQ(pair.get().status, 200u);
  EXPECT_EQ(c.metrics().redisFailures + d.metrics().redisFailures, 0u);
}

TEST_F(NodesTest, WrongCodesAreCountedAcrossNodesEvenWhenSentAtOnce) {
  auto computer = connect(*a);
  auto makeCode = [&] {
    return std::string(http(a->port(), "POST", "/code", R"({"key":")" + kKey + R"("})").json().at("code").as_string());
  };
  // A right code is no guess.
  auto watch = httpAsync(b->port(), "POST", "/pair", R"({"code":")" + makeCode() + R"("})");
  EXPECT_EQ(answer(*computer, R"({"ok":false})", "/pairask"), "/pairask");
  EXPECT_EQ(watch.get().status, 200u);
  std::vector<std::future<HttpResult>> guesses;
  for (int i = 0; i < 12; ++i)
    guesses.push_back(httpAsync((i % 2 ? a : b)->port(), "POST", "/pair", R"({"code":"AAAAAA"})"));
  std::map<unsigned, int> statuses;
  for (auto& guess : guesses) ++statuses[guess.get().status];
  EXPECT_EQ(statuses, (std::map<unsigned, int>{{429u, 7}, {503u, 5}}));
  // The right code waits too, on either node.
  const std::string code = makeCode();
  EXPECT_EQ(http(b->port(), "POST", "/pair", R"({"code":")" + code + R"("})").status, 429u);
  // The window runs on Redis's clock: nodes whose clocks run ahead do not open a new one.
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(http(a->port(), "POST", "/pair", R"({"code":")" + code + R"("})").status, 429u);
  EXPECT_EQ(computer->unread(), 0u);
}

TEST_F(NodesTest, RequestsHandedToANodeThatDiesGoWhereTheComputerArrivesNext) {
  for (const bool toEntryNode : {false, true}) {
    SCOPED_TRACE(toEntryNode ? "back on the watch's node" : "on a third node");
    auto holder = std::make_unique<Node>(clock, redis->port());
    ASSERT_TRUE(eventually([&] { return healthy(*holder); }));
    auto computer = connect(*holder);
    auto watch = httpAsync(b->port(), "GET", "/m/" + kKey + "/state?since=3&wait=12");
    ASSERT_TRUE(computer->next());  // it went down through the holder
    holder.reset();                 // which dies without a word
    computer->waitClosed();
    std::unique_ptr<Node> third;
    Node* next = b.get();
    if (!toEntryNode) {
      third = std::make_unique<Node>(clock, redis->port());
      ASSERT_TRUE(eventually([&] { return healthy(*third); }));
      next = third.get();
    }
    auto back = connect(*next);
    EXPECT_EQ(answer(*back, R"({"v":4})", "/state?since=3&wait=12"), "/state?since=3&wait=12");
    EXPECT_EQ(watch.get().body, R"({"v":4})");
    back.reset();
    ASSERT_TRUE(eventually([&] { return redis->subscribers("kestrova-relay:m:" + channelOf(kKey)) == 0; }));
  }
}

TEST_F(NodesTest, AStalledRedisGivesClear503sAndHealthSaysSo) {
  auto computer = connect(*a);
  redis->pause();
  // Everything that needs Redis waits on it: a code, a watch request through the other node.
  auto code = httpAsync(b->port(), "POST", "/code", R"({"key":")" + kKey + R"("})");
  auto watch = httpAsync(b->port(), "GET", "/m/" + kKey + "/state");
  ASSERT_TRUE(eventually([&] { return b->outstanding() == 1; }));
  EXPECT_FALSE(ready(code));
  clock.advance(std::chrono::seconds(3));
  b->sweep();
  const std::string unavailable = R"({"error":"relay storage unavailable, try again shortly"})";
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(watch.get().body, unavailable);
  ASSERT_EQ(code.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(code.get().body, unavailable);
  const HttpResult health = http(b->port(), "GET", "/health");
  EXPECT_EQ(health.status, 503u);
  EXPECT_EQ(health.json().at("redis"), "down");
  // While it stays stopped, a new connection to it does not count as Redis being back.
  clock.advance(std::chrono::seconds(3));
  b->sweep();
  EXPECT_EQ(http(b->port(), "GET", "/health").status, 503u);
  redis->resume();
  ASSERT_TRUE(eventually([&] { return healthy(*b); }));
  auto again = httpAsync(b->port(), "GET", "/m/" + kKey + "/state?again=1");
  // What was published while Redis was stopped may still reach the computer once Redis reads it: answer it too.
  for (int i = 0; i < 3; ++i) {
    const auto request = computer->next();
    ASSERT_TRUE(request);
    computer->reply(request->at("id").as_int64(), "{}");
    if (text(request->at("p")) == "/state?again=1") break;
  }
  ASSERT_EQ(again.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(again.get().status, 200u);
}

TEST_F(NodesTest, CodesExpireByTheServiceClockAndAnnouncementsAreShared) {
  const std::string code(
      http(a->port(), "POST", "/code", R"({"key":")" + kKey + R"("})").json().at("code").as_string());
  clock.advance(std::chrono::minutes(10));
  auto computer = connect(*a);
  EXPECT_EQ(http(b->port(), "POST", "/pair", R"({"code":")" + code + R"("})").status, 503u);
  EXPECT_EQ(computer->unread(), 0u);

  EXPECT_EQ(
      http(a->port(), "POST", "/announce", R"({"key":")" + kKey + R"(","name":"Studio","tz":"Asia/Tokyo"})").status,
      200u);
  const HttpResult info = http(b->port(), "GET", "/m/" + kKey);
  EXPECT_EQ(info.json().at("tz"), "Asia/Tokyo");
}

TEST_F(NodesTest, AComputerThatMovesToTheOtherNodeGetsTheWaitingRequest) {
  auto first = connect(*a);
  auto watch = httpAsync(b->port(), "GET", "/m/" + kKey + "/state?since=4&wait=12");
  const auto sent = first->next();
  ASSERT_TRUE(sent);
  first->drop();
  ASSERT_TRUE(a->waitForComputers(0));
  EXPECT_FALSE(ready(watch));
  clock.advance(std::chrono::milliseconds(5));  // later, as on any running clock
  auto second = connect(*b);
  EXPECT_EQ(answer(*second, R"({"v":5})", "/state?since=4&wait=12"), "/state?since=4&wait=12");
  EXPECT_EQ(watch.get().body, R"({"v":5})");
}

TEST_F(NodesTest, ANewerConnectionOnTheOtherNodeReplacesTheOldOne) {
  auto first = connect(*a);
  clock.advance(std::chrono::milliseconds(5));  // later, as on any running clock
  auto second = std::make_unique<FakeComputer>(b->port(), kKey);
  ASSERT_TRUE(second->open());
  EXPECT_EQ(first->waitClosed(), std::optional<std::uint16_t>(1001));
  ASSERT_TRUE(a->waitForComputers(0));
  ASSERT_TRUE(eventually([&] { return redis->subscribers("kestrova-relay:m:" + channelOf(kKey)) == 1; }));
  // Requests through either node now reach the newer connection only.
  auto viaA = httpAsync(a->port(), "GET", "/m/" + kKey + "/state");
  EXPECT_EQ(answer(*second, R"({"via":"a"})", "/state"), "/state");
  EXPECT_EQ(viaA.get().body, R"({"via":"a"})");
}

TEST_F(NodesTest, WithoutRedisRequestsGetAClearErrorAndTheNodesRecover) {
  auto computer = connect(*a);
  auto waiting = httpAsync(b->port(), "GET", "/m/" + kKey + "/state?since=1&wait=12");
  ASSERT_TRUE(computer->next());
  redis->stop();
  // The request in flight between the nodes is answered at once, not at its deadline.
  const HttpResult lost = waiting.get();
  EXPECT_EQ(lost.status, 503u);
  EXPECT_EQ(lost.body, R"({"error":"relay storage unavailable, try again shortly"})");
  ASSERT_TRUE(eventually([&] { return http(b->port(), "GET", "/health").status == 503; }));
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/m/" + kKey + "/state"}, {"POST", "/code"}, {"POST", "/pair"}}) {
    SCOPED_TRACE(target);
    const std::string body = target == "/code" ? R"({"key":")" + kKey + R"("})" : R"({"code":"ABCDEF"})";
    const HttpResult result = http(b->port(), method, target, body);
    EXPECT_EQ(result.status, 503u);
    EXPECT_EQ(result.body, R"({"error":"relay storage unavailable, try again shortly"})");
  }
  EXPECT_EQ(http(b->port(), "GET", "/health").json().at("redis"), "down");

  ASSERT_TRUE(redis->start());
  ASSERT_TRUE(eventually([&] { return healthy(*a) && healthy(*b); }, std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return redis->subscribers("kestrova-relay:m:" + channelOf(kKey)) == 1; }));
  auto watch = httpAsync(b->port(), "GET", "/m/" + kKey + "/state");
  // The computer's connection to node A stayed up all along.
  EXPECT_EQ(answer(*computer, R"({"back":true})", "/state"), "/state");
  EXPECT_EQ(watch.get().body, R"({"back":true})");
}

}  // namespace
}  // namespace kestrova::relay_service::test
