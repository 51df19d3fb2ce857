// The agent's relay client against kestrova-relay on loopback: the whole road of a watch request, from the watch
// through two relay nodes on Redis to the agent's router and the simulated DAW, and pairing with a code; and the
// client over TLS (wss and https) against a node serving its own certificate.

#include "redis_server.h"
#include "relay/relay_client_world.h"
#include "relay/test_certificates.h"
#include "relay_fixture.h"
#include "relay_service/names.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrova::relay_service::test {
namespace {

class ClientAgainstService : public ::testing::Test, public kestrova::test::RelayClientWorld {
 protected:
  kestrova::test::TempHome home;
  ManualClock clock;
};

TEST_F(ClientAgainstService, AWatchThroughNodeBReachesTheComputerOnNodeAAndPairsWithACode) {
  KESTROVA_NEED_REDIS();
  const std::string key = testing_server::kKey;
  bringOnline();
  RedisServer redis;
  Node a(clock, redis.port()), b(clock, redis.port());
  ASSERT_TRUE(eventually([&] { return http(a.port(), "GET", "/health").status == 200; }));
  ASSERT_TRUE(eventually([&] { return http(b.port(), "GET", "/health").status == 200; }));
  makeRelay("http://127.0.0.1:" + std::to_string(a.port()));
  relay->start();
  ASSERT_TRUE(pumpUntil([&] { return relay->connected || a.computers() == 1; }));
  ASSERT_TRUE(pumpUntil([&] { return redis.subscribers("kestrova-relay:m:" + channelOf(key)) == 1; }));

  // The state document, through node B.
  auto state = httpAsync(b.port(), "GET", "/m/" + key + "/state");
  ASSERT_TRUE(pumpUntil([&] { return ready(state); }));
  const HttpResult result = state.get();
  EXPECT_EQ(result.status, 200u);
  ASSERT_TRUE(result.json().is_object()) << result.body;
  EXPECT_TRUE(result.json().as_object().contains("v")) << result.body;

  // The announcement reached Redis: node B names the computer.
  ASSERT_TRUE(pumpUntil([&] { return http(b.port(), "GET", "/m/" + key).status == 200; }));
  EXPECT_EQ(text(http(b.port(), "GET", "/m/" + key).json().at("name")), "Studio");

  // A code asked for by the computer (through node A) pairs a watch that asks node B; the user allows it.
  std::optional<std::string> code;
  bool answered = false;
  relay->pairingCode([&](std::optional<std::string> c) {
    code = c;
    answered = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return answered; }));
  ASSERT_TRUE(code);
  auto pairing = httpAsync(b.port(), "POST", "/pair", R"({"code":")" + *code + R"(","watch":"Ann's Watch"})");
  ASSERT_TRUE(pumpUntil([&] { return panel->showing(); }));
  EXPECT_EQ(panel->shownWatches.back(), "Ann's Watch");
  panel->press(true);
  ASSERT_TRUE(pumpUntil([&] { return ready(pairing); }));
  const HttpResult paired = pairing.get();
  EXPECT_EQ(paired.status, 200u);
  EXPECT_EQ(text(paired.json().at("key")), key);
}

TEST_F(ClientAgainstService, OverTlsWithTheNodesOwnCertificate) {
  const auto certificates = kestrova::test::makeTestCertificates({"localhost"}, {"127.0.0.1"});
  const std::string ca = home.root() + "/ca.pem", cert = home.root() + "/cert.pem",
                    privateKey = home.root() + "/key.pem";
  std::ofstream(ca) << certificates.caPem;
  std::ofstream(cert) << certificates.certPem;
  std::ofstream(privateKey) << certificates.keyPem;
  bringOnline();
  Node node(clock, std::nullopt, Limits{}, TlsFiles{cert, privateKey});
  ASSERT_TRUE(node.started());
  makeRelay("https://localhost:" + std::to_string(node.port()), ca);
  relay->start();
  ASSERT_TRUE(pumpUntil([&] { return node.computers() == 1; }));
  std::optional<std::string> code;
  bool answered = false;
  relay->pairingCode([&](std::optional<std::string> c) {
    code = c;
    answered = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return answered; }));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
}

}  // namespace
}  // namespace kestrova::relay_service::test
