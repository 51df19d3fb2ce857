// The relay client over real sockets against a relay stand-in on loopback: plain ws and wss with a CA made for the
// test, the server's router behind it, the relay going away and coming back, and the POSTs.

#include "relay/beast_transport.h"
#include "relay/relay_client_world.h"
#include "relay/relay_stand_in.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <fstream>

namespace kestrova {
namespace {

using test::RelayStandIn;
using testing_server::kKey;

class RelayLink : public ::testing::Test, public test::RelayClientWorld {
 protected:
  std::string caFile(const test::TestCertificates& certificates) {
    const std::string path = home.root() + "/relay-ca.pem";
    std::ofstream(path) << certificates.caPem;
    return path;
  }

  // The reply with this id, once it came back through the relay.
  std::optional<boost::json::object> replyTo(RelayStandIn& relayStandIn, std::int64_t id) {
    for (auto& reply : relayStandIn.replies()) {
      if (reply.at("id").as_int64() == id) return reply;
    }
    return std::nullopt;
  }
  boost::json::object body(const boost::json::object& reply) {
    return boost::json::parse(reply.at("b").as_string()).as_object();
  }

  test::TempHome home;
};

TEST_F(RelayLink, WatchRequestsThroughAPlainLoopbackRelayReachTheDAW) {
  bringOnline();
  RelayStandIn relayStandIn(loop.io());
  makeRelay(relayStandIn.base());
  relay->start();
  ASSERT_TRUE(pumpUntil([&] { return relay->connected || relayStandIn.open() == 1; }));
  ASSERT_EQ(relayStandIn.upgrades,
            std::vector<std::string>{"/m/" + kKey + "/connect?tz=America/Argentina/Buenos_Aires"});

  // A command moves the DAW.
  const double before = daw.positionBeats();
  relayStandIn.send(R"({"id":1,"p":"/jog?d=1","m":"POST"})");
  ASSERT_TRUE(pumpUntil([&] { return replyTo(relayStandIn, 1).has_value(); }));
  EXPECT_TRUE(relay->connected);
  loop.advance(0.5);
  EXPECT_EQ(daw.jogSteps, 1);
  EXPECT_EQ(daw.positionBeats(), before + daw.beatsPerBar);

  relayStandIn.send(R"({"id":2,"p":"/state"})");
  ASSERT_TRUE(pumpUntil([&] { return replyTo(relayStandIn, 2).has_value(); }));
  const auto version = body(*replyTo(relayStandIn, 2)).at("v").as_int64();

  // A long poll parks; a malformed message and other requests pass it by; Play lighting answers it.
  relayStandIn.send(R"({"id":3,"p":"/state?since=)" + std::to_string(version) + R"(&wait=12"})");
  relayStandIn.send(R"({"p":"/jog?d=5","m":"POST"})");
  relayStandIn.send("not json at all");
  relayStandIn.send(R"({"id":4,"p":"/project"})");
  relayStandIn.send(R"({"id":5,"p":"/state"})");
  ASSERT_TRUE(pumpUntil([&] { return replyTo(relayStandIn, 4) && replyTo(relayStandIn, 5); }));
  loop.advance(2);
  ASSERT_TRUE(pumpUntil([&] { return true; }));
  EXPECT_FALSE(replyTo(relayStandIn, 3));
  EXPECT_EQ(daw.jogSteps, 1);

  daw.setLight(0x5E, 0x7F);
  loop.advance(0.01);
  ASSERT_TRUE(pumpUntil([&] { return replyTo(relayStandIn, 3).has_value(); }));
  const auto answered = body(*replyTo(relayStandIn, 3));
  EXPECT_TRUE(answered.at("playing").as_bool());
  EXPECT_GT(answered.at("v").as_int64(), version);
  EXPECT_EQ(relayStandIn.replies().size(), 5u);
  EXPECT_EQ(relayStandIn.open(), 1u);
}

TEST_F(RelayLink, AKilledRelayIsReachedAgainWhenItComesBack) {
  auto relayStandIn = std::make_unique<RelayStandIn>(loop.io());
  const std::uint16_t port = relayStandIn->port();
  makeRelay(relayStandIn->base());
  relay->start();
  ASSERT_TRUE(pumpUntil([&] { return relayStandIn->open() == 1; }));
  relayStandIn->send(R"({"id":1,"p":"/state"})");
  ASSERT_TRUE(pumpUntil([&] { return relay->connected; }));

  relayStandIn.reset();
  ASSERT_TRUE(pumpUntil([&] { return !relay->connected && !relay->hasTask(); }));
  // While it is away, attempts fail and the waits grow.
  loop.advance(1);
  ASSERT_TRUE(pumpUntil([&] { return !relay->hasTask(); }));
  EXPECT_EQ(relay->retry, 4);

  relayStandIn = std::make_unique<RelayStandIn>(loop.io(), std::nullopt, port);
  loop.advance(2);
  ASSERT_TRUE(pumpUntil([&] { return relayStandIn->open() == 1; }));
  ASSERT_TRUE(pumpUntil([&] { return relay->connected; }));
  EXPECT_EQ(relay->retry, 1);
  relayStandIn->send(R"({"id":9,"p":"/state"})");
  EXPECT_TRUE(pumpUntil([&] { return replyTo(*relayStandIn, 9).has_value(); }));
}

TEST_F(RelayLink, AnnouncementAndPairingCodeRoundTrip) {
  RelayStandIn relayStandIn(loop.io());
  makeRelay(relayStandIn.base());
  relay->start();
  ASSERT_TRUE(pumpUntil([&] { return relayStandIn.posts.size() >= 2; }));  // at start and on open
  const auto& announce = relayStandIn.posts[0];
  EXPECT_EQ(announce.target, "/announce");
  EXPECT_EQ(announce.contentType, "application/json");
  EXPECT_EQ(boost::json::parse(announce.body),
            boost::json::parse(R"({"key":")" + kKey + R"(","name":"Studio","tz":"America/Argentina/Buenos_Aires"})"));

  std::vector<std::optional<std::string>> codes;
  relay->pairingCode([&](std::optional<std::string> code) { codes.push_back(code); });
  ASSERT_TRUE(pumpUntil([&] { return !codes.empty(); }));
  EXPECT_EQ(codes.back(), "AB12CD");
  EXPECT_EQ(relayStandIn.posts.back().target, "/code");

  relayStandIn.codeAnswer = "{}";
  relay->pairingCode([&](std::optional<std::string> code) { codes.push_back(code); });
  ASSERT_TRUE(pumpUntil([&] { return codes.size() == 2; }));
  EXPECT_EQ(codes.back(), std::nullopt);
}

TEST_F(RelayLink, WssWithTheTestAuthorityCarriesRequestsAndPosts) {
  const auto certificates = test::makeTestCertificates({"localhost"}, {"127.0.0.1"});
  RelayStandIn relayStandIn(loop.io(), certificates);
  makeRelay(relayStandIn.base(), caFile(certificates));
  ASSERT_EQ(relay->base().substr(0, 8), "https://");
  relay->start();
  ASSERT_TRUE(pumpUntil([&] { return relayStandIn.open() == 1; }));
  relayStandIn.send(R"({"id":4,"p":"/state"})");
  ASSERT_TRUE(pumpUntil([&] { return replyTo(relayStandIn, 4).has_value(); }));
  EXPECT_TRUE(relay->connected);

  std::optional<std::string> code;
  relay->pairingCode([&](std::optional<std::string> answer) { code = answer; });
  ASSERT_TRUE(pumpUntil([&] { return code.has_value(); }));
  EXPECT_EQ(code, "AB12CD");
  EXPECT_EQ(relayStandIn.tlsFailures, 0);
}

TEST_F(RelayLink, CertificatesThatDoNotProveTheRelayAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> addresses;
    bool trustAuthority;
    const char* host;
  };
  const Case cases[] = {
      {"made for another host", {"relay.example.org"}, {}, true, "localhost"},
      {"a name where an address is asked for", {"localhost"}, {}, true, "127.0.0.1"},
      {"from an authority nobody trusts", {"localhost"}, {"127.0.0.1"}, false, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto certificates = test::makeTestCertificates(c.names, c.addresses);
    RelayStandIn relayStandIn(loop.io(), certificates);
    makeRelay("https://" + std::string(c.host) + ":" + std::to_string(relayStandIn.port()),
              c.trustAuthority ? caFile(certificates) : std::string());
    relay->start();
    ASSERT_TRUE(pumpUntil([&] { return relayStandIn.tlsFailures >= 1 && !relay->hasTask(); }));
    std::optional<std::string> code = "unset";
    relay->pairingCode([&](std::optional<std::string> answer) { code = answer; });
    ASSERT_TRUE(pumpUntil([&] { return code != "unset"; }));
    EXPECT_EQ(code, std::nullopt);
    EXPECT_FALSE(relay->connected);
    EXPECT_TRUE(relayStandIn.upgrades.empty());
    EXPECT_TRUE(relayStandIn.posts.empty());
    relay.reset();
  }
}

TEST_F(RelayLink, AnUnreadableAuthorityFileRefusesTheRelay) {
  makeRelay("https://localhost:1", home.root() + "/missing.pem");
  relay->start();
  EXPECT_EQ(relay->state(), Relay::State::off);
  EXPECT_EQ(relay->summary(), "relay refused");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("missing.pem"), std::string::npos);
}

}  // namespace
}  // namespace kestrova
