// A node that restarts without dropping everyone at once: draining sends the computers away spread over the drain
// time and lets requests in flight finish; a reloaded certificate reaches new connections only; the operator's
// endpoints (liveness, readiness, metrics) answer whom they should.

#include "relay/test_certificates.h"
#include "relay_fixture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <fstream>

namespace kestrova::relay_service::test {
namespace {

// A plausible key per computer: the shared test key with its last character changed.
std::string keyNumber(int n) {
  std::string key = kKey;
  key.back() = static_cast<char>('a' + n);
  return key;
}

class DrainTest : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<FakeComputer>> connect(int count) {
    std::vector<std::unique_ptr<FakeComputer>> computers;
    for (int i = 0; i < count; ++i) {
      computers.push_back(std::make_unique<FakeComputer>(node.port(), keyNumber(i)));
      EXPECT_TRUE(computers.back()->open()) << computers.back()->handshakeError();
    }
    EXPECT_TRUE(node.waitForComputers(count));
    return computers;
  }
  // One sweep a second of node time, as the node's own timer does.
  void second() {
    clock.advance(std::chrono::seconds(1));
    node.sweep();
  }

  ManualClock clock;
  Node node{clock};
  std::atomic<bool> drained{false};
};

TEST_F(DrainTest, ComputersAreSentAwaySpreadOverTheDrainTimeAndTheNodeIsNoLongerReady) {
  auto computers = connect(4);
  EXPECT_EQ(http(node.port(), "GET", "/readyz").status, 200u);

  node.drain(std::chrono::seconds(4), drained);
  EXPECT_EQ(http(node.port(), "GET", "/readyz").status, 503u);
  EXPECT_EQ(http(node.port(), "GET", "/livez").status, 200u);
  EXPECT_EQ(http(node.port(), "GET", "/health").status, 200u);
  // A computer coming back is told to go elsewhere.
  FakeComputer late(node.port(), keyNumber(9));
  EXPECT_FALSE(late.open());

  // One at the start, then one a second: never all at once.
  ASSERT_TRUE(eventually([&] { return node.computers() == 3; }));
  for (std::size_t expected : {2, 1, 0}) {
    EXPECT_FALSE(drained);
    second();
    ASSERT_TRUE(eventually([&] { return node.computers() == expected; })) << node.computers();
  }
  for (auto& computer : computers) EXPECT_EQ(computer->waitClosed(), std::optional<std::uint16_t>(1001));
  // The last one gone, the node is done on its next look.
  second();
  EXPECT_TRUE(drained);
}

TEST_F(DrainTest, AComputerIsSentAwayOnlyOnceItsRequestInFlightIsAnswered) {
  auto computers = connect(1);
  auto watch = httpAsync(node.port(), "GET", "/m/" + keyNumber(0) + "/state");
  const auto request = computers[0]->next();
  ASSERT_TRUE(request);

  node.drain(std::chrono::seconds(10), drained);
  second();
  EXPECT_EQ(node.computers(), 1u);
  computers[0]->reply(request->at("id").as_int64(), R"({"online":true})");
  EXPECT_EQ(watch.get().status, 200u);
  // Sent away with its reply, not on the node's next look.
  EXPECT_EQ(computers[0]->waitClosed(), std::optional<std::uint16_t>(1001));
  ASSERT_TRUE(node.waitForComputers(0));
  EXPECT_FALSE(drained);
  second();
  EXPECT_TRUE(drained);
}

TEST_F(DrainTest, IdleComputersGoFirstAndABusyOneGoesWithItsReplyWhenItsTurnComes) {
  auto computers = connect(2);
  auto watch = httpAsync(node.port(), "GET", "/m/" + keyNumber(0) + "/state");
  const auto request = computers[0]->next();
  ASSERT_TRUE(request);
  node.drain(std::chrono::seconds(4), drained);
  // The first turn goes to the idle computer, wherever the busy one stands in the node's table.
  EXPECT_EQ(computers[1]->waitClosed(), std::optional<std::uint16_t>(1001));
  ASSERT_TRUE(eventually([&] { return node.computers() == 1; }));

  // Three quarters of the time: the busy computer's turn. It is not cut off mid-request, and it does not wait
  // for the end of the drain time either (a watched computer nearly always has a request in flight).
  for (int s = 0; s < 3; ++s) second();
  EXPECT_EQ(node.computers(), 1u);
  computers[0]->reply(request->at("id").as_int64(), R"({"online":true})");
  EXPECT_EQ(watch.get().status, 200u);
  EXPECT_EQ(computers[0]->waitClosed(), std::optional<std::uint16_t>(1001));
  ASSERT_TRUE(node.waitForComputers(0));
}

TEST_F(DrainTest, AComputerThatNeverAnswersIsSentAwayWhenTheDrainTimeEnds) {
  auto computers = connect(1);
  auto watch = httpAsync(node.port(), "GET", "/m/" + keyNumber(0) + "/state");
  ASSERT_TRUE(computers[0]->next());
  node.drain(std::chrono::seconds(2), drained);
  second();
  EXPECT_EQ(node.computers(), 1u);
  second();
  EXPECT_EQ(computers[0]->waitClosed(), std::optional<std::uint16_t>(1001));
  // The request waits for the computer to come back (to another node) until its own deadline.
  for (int s = 0; s < 27; ++s) second();
  EXPECT_FALSE(drained);
  for (int s = 0; s < 5 && !drained; ++s) second();
  EXPECT_TRUE(drained);
  EXPECT_EQ(watch.get().status, 504u);
}

TEST(RelayMetrics, AreServedToThisMachineOnlyNotThroughAProxy) {
  ManualClock clock;
  Node node(clock, std::nullopt, {}, std::nullopt, {*parseAddressRange("127.0.0.1/32")});
  EXPECT_EQ(http(node.port(), "GET", "/metrics").status, 200u);
  const HttpResult forwarded = http(node.port(), "GET", "/metrics", "", {{"X-Forwarded-For", "203.0.113.7"}});
  EXPECT_EQ(forwarded.status, 403u);
  EXPECT_EQ(forwarded.body, R"({"error":"metrics are served to this machine only"})");
}

// The server certificate a TLS client meets on a new connection, as PEM.
std::string servedCertificate(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
  stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  stream.handshake(boost::asio::ssl::stream_base::client);
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  X509_free(cert);
  return pem;
}

TEST(RelayCertificate, AReloadReachesNewConnectionsAndKeepsTheOpenOnes) {
  kestrova::test::TempHome home;
  const std::string certPath = home.root() + "/cert.pem", keyPath = home.root() + "/key.pem";
  const auto write = [&](const kestrova::test::TestCertificates& made) {
    std::ofstream(certPath) << made.certPem;
    std::ofstream(keyPath) << made.keyPem;
  };
  const auto first = kestrova::test::makeTestCertificates({"localhost"});
  write(first);
  ManualClock clock;
  Node node(clock, std::nullopt, {}, TlsFiles{certPath, keyPath});
  ASSERT_TRUE(node.started()) << node.startError();
  EXPECT_EQ(servedCertificate(node.port()), first.certPem);

  // A connection made before the reload, kept open across it.
  boost::asio::io_context io;
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> open(io, context);
  open.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), node.port()});
  open.handshake(boost::asio::ssl::stream_base::client);

  const auto second = kestrova::test::makeTestCertificates({"localhost"});
  write(second);
  std::string error;
  ASSERT_TRUE(node.reloadTls(error)) << error;
  EXPECT_EQ(servedCertificate(node.port()), second.certPem);

  const std::string request = "GET /livez HTTP/1.1\r\nHost: relay\r\n\r\n";
  boost::asio::write(open, boost::asio::buffer(request));
  std::string reply(64, '\0');
  const std::size_t got = open.read_some(boost::asio::buffer(reply));
  EXPECT_TRUE(reply.substr(0, got).starts_with("HTTP/1.1 200")) << reply.substr(0, got);

  // A file that does not load leaves the certificate in use.
  std::ofstream(certPath) << "not a certificate";
  EXPECT_FALSE(node.reloadTls(error));
  EXPECT_NE(error.find("cannot use the certificate"), std::string::npos) << error;
  EXPECT_EQ(servedCertificate(node.port()), second.certPem);
}

}  // namespace
}  // namespace kestrova::relay_service::test
