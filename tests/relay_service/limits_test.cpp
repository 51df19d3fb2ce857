// What one node does against a client that asks too much: connections held past their deadlines or beyond the
// caps are closed, a computer's unasked-for messages stay small, and announcements and codes are rate-limited.
// Deadlines run on the hand-moved clock and the node's sweep; nothing here waits for time to pass.

#include "relay_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace kestrova::relay_service::test {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// A raw loopback connection that sends a head it never finishes.
struct RawClient {
  explicit RawClient(std::uint16_t port) : socket(io) {
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error)
      boost::asio::write(socket, boost::asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\n")), error);
  }
  // True once the server has closed its end (bounded by five seconds).
  bool closedByServer() {
    ::timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    boost::system::error_code error;
    socket.read_some(boost::asio::buffer(&byte, 1), error);
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
  }
  boost::asio::io_context io;
  tcp::socket socket;
};

class LimitsTest : public ::testing::Test {
 protected:
  explicit LimitsTest(Limits limits = {}) : node(clock, std::nullopt, limits) {}
  std::unique_ptr<FakeComputer> connect(const std::string& key = kKey) {
    auto computer = std::make_unique<FakeComputer>(node.port(), key);
    EXPECT_TRUE(computer->open()) << computer->handshakeError();
    return computer;
  }
  ManualClock clock;
  Node node;
};

TEST_F(LimitsTest, UnfinishedHeadsAndSilentComputersAreClosedAtTheirDeadlines) {
  RawClient head(node.port());
  auto computer = connect();
  ASSERT_TRUE(node.waitForComputers(1));
  ASSERT_TRUE(eventually([&] { return node.connections() == 2; }));
  clock.advance(14s);
  node.sweep();
  EXPECT_EQ(node.connections(), 2u);
  clock.advance(1s);
  node.sweep();
  EXPECT_TRUE(head.closedByServer());
  EXPECT_EQ(node.computers(), 1u);
  clock.advance(75s);  // 90 s without a word from the computer
  node.sweep();
  EXPECT_TRUE(computer->waitClosed());
  EXPECT_TRUE(node.waitForComputers(0));
  EXPECT_EQ(node.metrics().connectionsTimedOut, 2u);
}

TEST_F(LimitsTest, AComputerThatPingsStaysConnected) {
  auto computer = connect();
  ASSERT_TRUE(node.waitForComputers(1));
  for (int i = 0; i < 6; ++i) {
    clock.advance(25s);
    computer->send(R"({"ping":1})");
    // The ping has arrived once a request sent after it comes back down.
    auto watch = httpAsync(node.port(), "GET", "/m/" + kKey + "/state");
    const auto request = computer->next();
    ASSERT_TRUE(request);
    computer->reply(request->at("id").as_int64(), "{}");
    EXPECT_EQ(watch.get().status, 200u);
    node.sweep();
  }
  EXPECT_EQ(node.computers(), 1u);
}

class SmallCapsTest : public LimitsTest {
 protected:
  static Limits caps() {
    Limits limits;
    limits.maxUnfinishedPerAddress = 2;
    limits.maxUnsolicited = 256;
    limits.announcesPerWindow = 2;
    limits.codesPerWindow = 1;
    limits.maxName = 8;
    return limits;
  }
  SmallCapsTest() : LimitsTest(caps()) {}
};

TEST_F(SmallCapsTest, UnfinishedHeadsFromOneAddressAreCapped) {
  RawClient a(node.port());
  RawClient b(node.port());
  ASSERT_TRUE(eventually([&] { return node.connections() == 2; }));
  RawClient c(node.port());
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(node.metrics().connectionsRefused, 1u);
  EXPECT_EQ(node.connections(), 2u);
}

class FullNodeTest : public LimitsTest {
 protected:
  static Limits caps() {
    Limits limits;
    limits.maxConnections = 3;
    return limits;
  }
  FullNodeTest() : LimitsTest(caps()) {}
};

TEST_F(FullNodeTest, AFullNodeMakesRoomByClosingTheOldestIdleAnonymousComputer) {
  auto first = connect();
  ASSERT_TRUE(node.waitForComputers(1));
  // This one answers a watch, so it is no longer anonymous.
  auto known = connect(kOtherKey);
  ASSERT_TRUE(node.waitForComputers(2));
  auto watch = httpAsync(node.port(), "GET", "/m/" + kOtherKey + "/state");
  const auto request = known->next();
  ASSERT_TRUE(request);
  known->reply(request->at("id").as_int64(), "{}");
  EXPECT_EQ(watch.get().status, 200u);
  ASSERT_TRUE(eventually([&] { return node.connections() == 2; }));  // the watch's connection has ended
  clock.advance(1s);
  auto third = connect("Yy7Qx0m2PZb1W9rTq8YdN3cVfLs6HjE4uA5oGiK-n_y");
  ASSERT_TRUE(node.waitForComputers(3));
  clock.advance(1s);
  auto fourth = connect("Xx7Qx0m2PZb1W9rTq8YdN3cVfLs6HjE4uA5oGiK-n_y");
  EXPECT_TRUE(first->waitClosed());
  EXPECT_TRUE(eventually([&] { return node.metrics().connectionsEvicted == 1; }));
  ASSERT_TRUE(node.waitForComputers(3));
  // A watch's request finds room too (at the cost of the next anonymous computer), and its computer is there.
  auto again = httpAsync(node.port(), "GET", "/m/" + kOtherKey + "/state");
  const auto second = known->next();
  ASSERT_TRUE(second);
  known->reply(second->at("id").as_int64(), "{}");
  EXPECT_EQ(again.get().status, 200u);
  EXPECT_TRUE(third->waitClosed());
}

TEST_F(SmallCapsTest, OnlyARepliesMayBeLargeAndUnaskedForMessagesCloseTheComputer) {
  auto computer = connect();
  ASSERT_TRUE(node.waitForComputers(1));
  auto watch = httpAsync(node.port(), "GET", "/m/" + kKey + "/project");
  const auto request = computer->next();
  ASSERT_TRUE(request);
  const std::string big(100 * 1024, 'x');
  computer->reply(request->at("id").as_int64(), big);
  EXPECT_EQ(watch.get().body, big);
  // No request waits now: a message of more than 256 bytes is too big.
  computer->send(R"({"id":1,"b":")" + std::string(300, 'y') + R"("})");
  EXPECT_EQ(computer->waitClosed(), std::optional<std::uint16_t>(1009));
}

TEST_F(SmallCapsTest, AnnouncementsAndCodesAreRateLimitedPerAddressAndNamesAreCapped) {
  const std::string announce = R"({"key":")" + kKey + R"(","name":"Mac Stuäb","tz":"Europe/Berlin"})";
  EXPECT_EQ(http(node.port(), "POST", "/announce", announce).status, 200u);
  EXPECT_EQ(http(node.port(), "POST", "/announce", announce).status, 200u);
  const HttpResult refused = http(node.port(), "POST", "/announce", announce);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.headers.at("Retry-After"), "600");
  EXPECT_EQ(refused.body, R"({"error":"too many requests from this address, try again later"})");
  // Cut to at most 8 bytes, before the "ä" that would cross the limit.
  EXPECT_EQ(http(node.port(), "GET", "/m/" + kKey).json().at("name"), "Mac Stu");

  const std::string code = R"({"key":")" + kKey + R"(","name":"Studio"})";
  EXPECT_EQ(http(node.port(), "POST", "/code", code).status, 200u);
  EXPECT_EQ(http(node.port(), "POST", "/code", code).status, 429u);
  clock.advance(600s);
  EXPECT_EQ(http(node.port(), "POST", "/code", code).status, 200u);
  EXPECT_EQ(http(node.port(), "POST", "/announce", announce).status, 200u);
  EXPECT_EQ(node.metrics().rateLimited, 2u);
}

}  // namespace
}  // namespace kestrova::relay_service::test
