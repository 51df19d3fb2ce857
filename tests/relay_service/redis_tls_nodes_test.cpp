// Relay nodes on a Redis that speaks only TLS, asks for a password and for client certificates: they share routes
// and pairing codes; a link that cannot be trusted or opened leaves Redis "down" and says why, once.

#include "redis_server.h"
#include "redis_tls_files.h"
#include "relay_fixture.h"
#include "relay_service/names.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrova::relay_service::test {
namespace {

const std::string kPassword = "s3cret-for-the-bus";
const std::string kUnavailable = R"({"error":"relay storage unavailable, try again shortly"})";

class RedisTlsNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTROVA_NEED_REDIS();
    redis = std::make_unique<RedisServer>(files.server("yes", kPassword));
    ASSERT_TRUE(redis->running());
  }
  // A node as an operator sets it up: TLS with our authority, a client certificate and the password.
  ServiceConfig config(const std::string& host = "localhost") const {
    ServiceConfig c;
    c.redisHost = host;
    c.redisPort = redis->port();
    c.redisPassword = kPassword;
    c.clusterSecret = kClusterSecret;
    c.redisTls = true;
    c.redisCaFile = files.ca;
    c.redisCertFile = files.clientCert;
    c.redisKeyFile = files.clientKey;
    return c;
  }
  static HttpResult health(Node& node) { return http(node.port(), "GET", "/health"); }

  RedisTlsFiles files;
  ManualClock clock;
  std::unique_ptr<RedisServer> redis;
};

TEST_F(RedisTlsNodesTest, TwoNodesShareARouteAndAPairingCode) {
  Node a(clock, config()), b(clock, config());
  ASSERT_TRUE(a.started() && b.started()) << a.startError() << b.startError();
  ASSERT_TRUE(eventually([&] { return health(a).status == 200 && health(b).status == 200; }));
  FakeComputer computer(a.port(), kKey);
  ASSERT_TRUE(computer.open());
  ASSERT_TRUE(eventually([&] { return redis->subscribers("kestrova-relay:m:" + channelOf(kKey)) == 1; }));

  auto watch = httpAsync(b.port(), "GET", "/m/" + kKey + "/state");
  auto request = computer.next();
  ASSERT_TRUE(request);
  EXPECT_EQ(text(request->at("p")), "/state");
  computer.reply(request->at("id").as_int64(), R"({"v":3})");
  EXPECT_EQ(watch.get().body, R"({"v":3})");

  const HttpResult made = http(a.port(), "POST", "/code", R"({"key":")" + kKey + R"("})");
  ASSERT_EQ(made.status, 200u) << made.body;
  auto pairing = httpAsync(b.port(), "POST", "/pair", R"({"code":")" + text(made.json().at("code")) + R"("})");
  // When b hears of the computer's arrival only after handing the GET over, it sends the GET again (it is safe to
  // repeat), and that copy may come first.
  do request = computer.next();
  while (request && text(request->at("p")) == "/state");
  ASSERT_TRUE(request);
  EXPECT_TRUE(text(request->at("p")).starts_with("/pairask")) << text(request->at("p"));
  computer.reply(request->at("id").as_int64(), R"({"ok":true,"key":")" + kKey + R"("})");
  EXPECT_EQ(text(pairing.get().json().at("key")), kKey);
  EXPECT_TRUE(a.notices().empty() ||
              a.notices() ==
                  std::vector<std::string>{"Redis at localhost:" + std::to_string(redis->port()) + " is reachable"});
}

TEST_F(RedisTlsNodesTest, ALinkThatCannotBeTrustedOrOpenedLeavesRedisDownAndSaysWhyOnce) {
  const std::string at = ":" + std::to_string(redis->port());
  struct Case {
    const char* name;
    std::function<void(ServiceConfig&)> change;
    std::string line;  // how the one line in the log starts
  };
  const Case cases[] = {
      {"a server certificate from another authority", [&](ServiceConfig& c) { c.redisCaFile = files.otherCa; },
       "Redis at localhost" + at + " failed the TLS handshake: certificate not trusted ("},
      {"a host name the certificate does not hold", [&](ServiceConfig& c) { c.redisHost = "127.0.0.1"; },
       "Redis at 127.0.0.1" + at + " failed the TLS handshake: certificate is not for \"127.0.0.1\" (name mismatch)"},
      {"no client certificate",
       [&](ServiceConfig& c) {
         c.redisCertFile.reset();
         c.redisKeyFile.reset();
       },
       "Redis at localhost" + at + " ended TLS: tlsv13 alert certificate required"},
      {"the wrong password", [&](ServiceConfig& c) { c.redisPassword = "guess"; },
       "Redis at localhost" + at + " refused the password: WRONGPASS"},
      {"plain TCP", [&](ServiceConfig& c) { c.redisTls = false; },
       "Redis at localhost" + at + " closed the connection before answering; if it serves only TLS, use --redis-tls"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServiceConfig c = config();
    k.change(c);
    Node node(clock, c);
    ASSERT_TRUE(node.started()) << node.startError();
    // Several tries, each refused, and one line for all of them.
    ASSERT_TRUE(eventually([&] { return node.metrics().redisFailures >= 4; }));
    const auto notices = node.notices();
    ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
    EXPECT_TRUE(notices[0].starts_with(k.line)) << notices[0];
    const HttpResult down = health(node);
    EXPECT_EQ(down.status, 503u);
    EXPECT_EQ(text(down.json().at("redis")), "down");
    EXPECT_EQ(http(node.port(), "POST", "/code", R"({"key":")" + kKey + R"("})").body, kUnavailable);
  }
}

TEST_F(RedisTlsNodesTest, AStalledHandshakeCountsAsRedisDownUntilItsDeadline) {
  redis->pause();  // the kernel still takes the connections; nobody answers the handshake
  Node node(clock, config());
  ASSERT_TRUE(node.started());
  EXPECT_EQ(health(node).status, 503u);
  EXPECT_EQ(http(node.port(), "POST", "/code", R"({"key":")" + kKey + R"("})").body, kUnavailable);
  node.sweep();
  EXPECT_TRUE(node.notices().empty());  // not late yet
  // The connection is made (the kernel takes it) before the handshake can stall.
  ASSERT_TRUE(eventually([&] { return node.redisHandshaking(); }));
  clock.advance(std::chrono::seconds(3));
  node.sweep();
  EXPECT_EQ(node.notices(),
            std::vector<std::string>{"Redis at localhost:" + std::to_string(redis->port()) +
                                     " did not finish the TLS handshake in 3 s; is it serving TLS on this port?"});
  EXPECT_EQ(health(node).status, 503u);
  redis->resume();
  ASSERT_TRUE(eventually([&] { return health(node).status == 200; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kestrova::relay_service::test
