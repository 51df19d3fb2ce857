// Relay nodes that find Redis through three Sentinels and follow the master when it fails over: a real master,
// its replica and three sentinels, each started by the test.

#include "redis_sentinels.h"
#include "redis_tls_files.h"
#include "relay_fixture.h"
#include "relay_service/names.h"
#include "relay_service/sentinels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kestrova::relay_service::test {
namespace {

RedisReply textReply(const std::string& text) {
  RedisReply reply;
  reply.kind = RedisReply::Kind::text;
  reply.text = text;
  return reply;
}

RedisReply arrayOf(std::vector<RedisReply> elements) {
  RedisReply reply;
  reply.kind = RedisReply::Kind::array;
  reply.elements = std::move(elements);
  return reply;
}

TEST(SentinelAnswers, OnlyAWholeAddressIsTaken) {
  EXPECT_EQ(masterAddress(arrayOf({textReply("10.0.0.7"), textReply("6380")})), (RedisAddress{"10.0.0.7", 6380}));
  for (const RedisReply& wrong :
       {RedisReply{}, textReply("10.0.0.7:6380"), arrayOf({textReply("10.0.0.7")}),
        arrayOf({textReply("10.0.0.7"), textReply("0")}), arrayOf({textReply("10.0.0.7"), textReply("65536")}),
        arrayOf({textReply("10.0.0.7"), textReply("6380x")}), arrayOf({textReply(""), textReply("6380")}),
        arrayOf({textReply(std::string(300, 'h')), textReply("6380")}),
        arrayOf({textReply("10.0.0.7"), textReply("6380"), textReply("6381")})}) {
    EXPECT_FALSE(masterAddress(wrong)) << wrong.text << " / " << wrong.elements.size();
  }
  const auto moved = switchedMaster("kestrova 10.0.0.7 6380 10.0.0.8 6381", "kestrova");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->first, (RedisAddress{"10.0.0.7", 6380}));
  EXPECT_EQ(moved->second, (RedisAddress{"10.0.0.8", 6381}));
  for (const char* other : {"other 10.0.0.7 6380 10.0.0.8 6381", "kestrova 10.0.0.7 6380 10.0.0.8",
                            "kestrova 10.0.0.7 6380 10.0.0.8 6381 extra", "kestrova 10.0.0.7 6380 10.0.0.8 x", ""}) {
    EXPECT_FALSE(switchedMaster(other, "kestrova")) << other;
  }
}

// The sentinels' own failover (a split vote is retried after twice the failover time-out), and ours: from the
// sentinels naming the new master to a watch's request through the other node reaching the computer again.
constexpr auto kSentinelsBound = std::chrono::seconds(20);
constexpr auto kFollowBound = std::chrono::seconds(5);

class SentinelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redisSentinelInstalled()) {
      if (std::getenv("KESTROVA_REQUIRE_REDIS"))
        FAIL() << "KESTROVA_REQUIRE_REDIS is set but there is no redis-sentinel";
      GTEST_SKIP() << "neither redis-sentinel nor redis-server is installed (scripts/install-deps installs them)";
    }
    master = std::make_unique<RedisServer>();
    ASSERT_TRUE(master->running());
    // The replica gets its first copy at once, not after the default wait of 5 s.
    ASSERT_EQ(master->command({"CONFIG", "SET", "repl-diskless-sync-delay", "0"}), "OK");
    RedisServerOptions copy;
    copy.replicaOf = master->port();
    replica = std::make_unique<RedisServer>(copy);
    ASSERT_TRUE(replica->running());
    // Sentinels promote only a replica that has its copy.
    ASSERT_TRUE(eventually(
        [&] {
          return master->command({"INFO", "replication"}).find("state=online") != std::string::npos;
        },
        std::chrono::seconds(10)));
    sentinels = std::make_unique<RedisSentinels>(master->port(), replica->port());
    ASSERT_TRUE(eventually([&] { return sentinels->masterPort() == master->port(); }, std::chrono::seconds(10)));
  }

  ServiceConfig config(std::vector<RedisAddress> list) const {
    ServiceConfig c;
    c.redisSentinels = std::move(list);
    c.redisMaster = kSentinelMaster;
    c.clusterSecret = kClusterSecret;
    return c;
  }
  // The master the node's /health names while its Redis is up; empty otherwise.
  static std::string masterOf(Node& node) {
    const HttpResult health = http(node.port(), "GET", "/health");
    if (health.status != 200) return "";
    const boost::json::value body = health.json();
    const auto* master = body.is_object() ? body.as_object().if_contains("redis_master") : nullptr;
    return master ? text(*master) : "";
  }
  static std::string at(const RedisServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

  // Two nodes, the computer on one and the watch on the other; `fail` ends the master's reign.
  void followsTheFailover(const std::function<void()>& fail) {
    // Node b is given a sentinel first that is not there: it asks the next.
    auto list = sentinels->addresses();
    auto withAbsent = list;
    withAbsent.insert(withAbsent.begin(), RedisAddress{"127.0.0.1", freeLoopbackPort()});
    Node a(clock, config(list)), b(clock, config(withAbsent));
    ASSERT_TRUE(a.started() && b.started()) << a.startError() << b.startError();
    ASSERT_TRUE(eventually([&] { return masterOf(a) == at(*master) && masterOf(b) == at(*master); }));
    const std::string channel = "kestrova-relay:m:" + channelOf(kKey);
    FakeComputer computer(a.port(), kKey);
    ASSERT_TRUE(computer.open());
    ASSERT_TRUE(eventually([&] { return master->subscribers(channel) == 1; }));
    // A pairing code the computer shows, made before the master goes. Replication is asynchronous: the code is
    // on the replica once it has caught up with the master (the test waits for that; a code made in the moment
    // before a master dies can be lost, and the computer then shows a new one).
    const HttpResult made = http(a.port(), "POST", "/code", R"({"key":")" + kKey + R"("})");
    ASSERT_EQ(made.status, 200u) << made.body;
    const std::string code = text(made.json().at("code"));
    const auto offset = [](const std::string& info, const std::string& field) {
      const auto at = info.find(field + ":");
      if (at == std::string::npos) return std::string("?");
      const auto start = at + field.size() + 1;
      return info.substr(start, info.find_first_of("\r\n", start) - start);
    };
    ASSERT_TRUE(eventually([&] {
      return offset(master->command({"INFO", "replication"}), "master_repl_offset") ==
             offset(replica->command({"INFO", "replication"}), "slave_repl_offset");
    }));
    // A request in flight between the nodes when the master goes.
    auto waiting = httpAsync(b.port(), "GET", "/m/" + kKey + "/state?since=1&wait=12");
    ASSERT_TRUE(computer.next());

    const auto failed = std::chrono::steady_clock::now();
    fail();
    // It is answered as for any lost link to Redis, at once rather than at its deadline.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const HttpResult lost = waiting.get();
    EXPECT_EQ(lost.status, 503u);
    EXPECT_EQ(lost.body, R"({"error":"relay storage unavailable, try again shortly"})");

    // The floor: the sentinels themselves agreeing on the new master.
    ASSERT_TRUE(eventually([&] { return sentinels->masterPort() == replica->port(); }, kSentinelsBound));
    const auto agreed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return masterOf(a) == at(*replica) && masterOf(b) == at(*replica); }, kFollowBound))
        << ::testing::PrintToString(a.notices()) << ::testing::PrintToString(b.notices());
    ASSERT_TRUE(eventually([&] { return replica->subscribers(channel) == 1; }));
    auto watch = httpAsync(b.port(), "GET", "/m/" + kKey + "/state");
    // The request in flight may come to the computer a second time: the watch's node sends it again if it hears
    // of the computer's arrival after sending it (it may have gone down a connection that has gone since).
    std::optional<boost::json::object> request;
    for (int i = 0; i < 3 && (request = computer.next()) && text(request->at("p")) != "/state"; ++i) {
    }
    ASSERT_TRUE(request && text(request->at("p")) == "/state");
    computer.reply(request->at("id").as_int64(), R"({"after":"failover"})");
    ASSERT_EQ(watch.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(watch.get().body, R"({"after":"failover"})");
    // The code made before the failover pairs after it, through the other node.
    auto pair = httpAsync(b.port(), "POST", "/pair", R"({"code":")" + code + R"("})");
    std::optional<boost::json::object> ask;
    for (int i = 0; i < 3 && (ask = computer.next()) && !text(ask->at("p")).starts_with("/pairask"); ++i) {
    }
    ASSERT_TRUE(ask && text(ask->at("p")).starts_with("/pairask"));
    computer.reply(ask->at("id").as_int64(), R"({"ok":true,"key":")" + kKey + R"("})");
    ASSERT_EQ(pair.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(pair.get().status, 200u);
    using std::chrono::milliseconds;
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - failed);
    const auto floor = std::chrono::duration_cast<milliseconds>(agreed - failed);
    EXPECT_LE(took - floor, kFollowBound);
    std::printf(
        "from the master failing: the sentinels agree on the new one after %lld ms, a watch is answered again after "
        "%lld ms (%.2fx; bound: %lld s after the sentinels)\n",
        static_cast<long long>(floor.count()), static_cast<long long>(took.count()),
        static_cast<double>(took.count()) / static_cast<double>(std::max<long long>(1, floor.count())),
        static_cast<long long>(kFollowBound.count()));

    // The log says which master went and which came.
    for (Node* node : {&a, &b}) {
      const auto notices = node->notices();
      const std::string line = "Redis master " + kSentinelMaster + " moved from " + at(*master) + " to " + at(*replica);
      EXPECT_NE(std::find(notices.begin(), notices.end(), line), notices.end()) << ::testing::PrintToString(notices);
    }
  }

  ManualClock clock;
  std::unique_ptr<RedisServer> master, replica;
  std::unique_ptr<RedisSentinels> sentinels;
};

TEST_F(SentinelTest, AWatchReachesTheComputerAgainAfterTheMasterDies) {
  followsTheFailover([&] { master->stop(); });
}

// The old master lives on as a replica: the nodes must leave it for the new one.
TEST_F(SentinelTest, AWatchReachesTheComputerAgainAfterAnOrderedFailover) {
  followsTheFailover([&] { sentinels->failover(); });
}

// A sentinel of its own that still takes the replica for the master (as one cut off during a failover would).
TEST_F(SentinelTest, AServerThatIsNotTheMasterIsLeftForTheOtherSentinelsAnswer) {
  RedisSentinels stale(replica->port(), 0, 1);
  ASSERT_TRUE(eventually([&] { return stale.masterPort() == replica->port(); }));
  auto list = stale.addresses();
  for (const RedisAddress& s : sentinels->addresses()) list.push_back(s);
  Node node(clock, config(list));
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(eventually([&] { return masterOf(node) == at(*master); }));
  const auto notices = node.notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(),
                      "Redis at " + at(*replica) + " is not the master " + kSentinelMaster +
                          " (the sentinels are asked again)"),
            notices.end())
      << ::testing::PrintToString(notices);
}

// A master demoted behind the sentinels' back (by an operator's REPLICAOF, say): its READONLY answer makes the node
// leave it at once rather than fail every write.
TEST_F(SentinelTest, AMasterThatAnswersReadOnlyIsLeft) {
  Node node(clock, config(sentinels->addresses()));
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(eventually([&] { return masterOf(node) == at(*master); }));
  RedisServer elsewhere;
  ASSERT_TRUE(elsewhere.running());
  ASSERT_EQ(master->command({"REPLICAOF", "127.0.0.1", std::to_string(elsewhere.port())}), "OK");
  EXPECT_EQ(http(node.port(), "POST", "/announce", R"({"key":")" + kKey + R"(","name":"Studio"})").status, 503u);
  const std::string line = "Redis at " + at(*master) + " answered READONLY: it is the master no longer; reconnecting";
  EXPECT_TRUE(eventually([&] {
    const auto notices = node.notices();
    return std::find(notices.begin(), notices.end(), line) != notices.end();
  })) << ::testing::PrintToString(node.notices());
  EXPECT_EQ(http(node.port(), "GET", "/health").status, 503u);
}

// Sentinels with a password of their own: asked and listened to with it; without it or with a wrong one, the
// node says why it has no master.
TEST_F(SentinelTest, SentinelsWithAPasswordAreAskedWithIt) {
  RedisSentinels guarded(master->port(), 0, 1, "sentinel-secret");
  ASSERT_TRUE(eventually([&] { return guarded.masterPort() == master->port(); }));
  const std::string sentinel = guarded.addresses()[0].text();
  struct Case {
    std::optional<std::string> password;
    std::string problem;  // empty: the node finds the master
  };
  const Case cases[] = {
      {"sentinel-secret", ""},
      {std::nullopt, "Redis Sentinel: no sentinel could say where master kestrova is (sentinel " + sentinel +
                         " answered NOAUTH Authentication required.)"},
      {"wrong", "Redis Sentinel: no sentinel could say where master kestrova is (sentinel " + sentinel +
                    " refused the password: WRONGPASS invalid username-password pair or user is disabled.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.value_or("(none)"));
    ServiceConfig withPassword = config(guarded.addresses());
    withPassword.redisSentinelPassword = c.password;
    Node node(clock, withPassword);
    ASSERT_TRUE(node.started());
    if (c.problem.empty()) {
      EXPECT_TRUE(eventually([&] { return masterOf(node) == at(*master); }));
      continue;
    }
    EXPECT_TRUE(eventually([&] {
      const HttpResult health = http(node.port(), "GET", "/health");
      const boost::json::value body = health.json();
      const auto* problem = body.is_object() ? body.as_object().if_contains("problem") : nullptr;
      return health.status == 503 && problem && text(*problem) == c.problem;
    })) << http(node.port(), "GET", "/health").body;
  }
}

TEST_F(SentinelTest, ASentinelThatHangsIsPassedOverOnceTheRedisTimeoutHasPassed) {
  sentinels->pause(0);
  Node node(clock, config(sentinels->addresses()));
  ASSERT_TRUE(node.started());
  EXPECT_EQ(http(node.port(), "GET", "/health").status, 503u);
  // The hung sentinel took the connection; only the node's clock says it will not answer.
  clock.advance(Limits{}.redisTimeout);
  node.sweep();
  EXPECT_TRUE(eventually([&] { return masterOf(node) == at(*master); }));
}

// Sentinels and master that speak only TLS, with certificates for "localhost": the node checks each.
TEST(SentinelTlsTest, TheSentinelsAndTheMasterTheyNameAreSpokenToOverTls) {
  if (!redisSentinelInstalled()) {
    if (std::getenv("KESTROVA_REQUIRE_REDIS")) FAIL() << "KESTROVA_REQUIRE_REDIS is set but there is no redis-sentinel";
    GTEST_SKIP() << "neither redis-sentinel nor redis-server is installed (scripts/install-deps installs them)";
  }
  RedisTlsFiles files;
  RedisServer master(files.server());
  ASSERT_TRUE(master.running());
  RedisSentinels sentinels(master.port(), 0, 1, "", files.server());
  ManualClock clock;
  ServiceConfig config;
  config.redisSentinels = {{"localhost", sentinels.addresses()[0].port}};
  config.redisMaster = kSentinelMaster;
  config.clusterSecret = kClusterSecret;
  config.redisTls = true;
  config.redisCaFile = files.ca;
  Node node(clock, config);
  ASSERT_TRUE(node.started()) << node.startError();
  const std::string expected = "localhost:" + std::to_string(master.port());
  EXPECT_TRUE(eventually([&] {
    const boost::json::value body = http(node.port(), "GET", "/health").json();
    const auto* used = body.is_object() ? body.as_object().if_contains("redis_master") : nullptr;
    return body.is_object() && body.as_object().if_contains("redis") && text(body.at("redis")) == "up" && used &&
           text(*used) == expected;
  })) << http(node.port(), "GET", "/health").body;

  // The same sentinel by an address its certificate does not name is not trusted.
  config.redisSentinels = {{"127.0.0.1", sentinels.addresses()[0].port}};
  Node wrongName(clock, config);
  ASSERT_TRUE(wrongName.started());
  EXPECT_TRUE(eventually([&] {
    return http(wrongName.port(), "GET", "/health")
               .body.find("(sentinel 127.0.0.1:" + std::to_string(sentinels.addresses()[0].port) +
                          R"( failed the TLS handshake: certificate is not for \"127.0.0.1\" (name mismatch))") !=
           std::string::npos;
  })) << http(wrongName.port(), "GET", "/health").body;
}

}  // namespace
}  // namespace kestrova::relay_service::test
