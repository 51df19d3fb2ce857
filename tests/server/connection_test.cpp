// The listener and framing over real loopback sockets, with the simulated loop polling them.

#include "server/http_framing.h"
#include "server/server_connection.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kestrova::testing_server {
namespace {

// Without a since parameter the state is answered at once. A since equal to the current version
// parks the request until something changes, so tests that need an immediate reply use this one.
constexpr const char* kStateRequest = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// GoogleTest builds a new fixture for each test, so connection counts, waiters and the noted agent
// start afresh. Peers count as this machine until fromElsewhere() is called; that switch decides
// whether the key matters.
class Framing : public ::testing::Test, public ServerWorld {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The real
    // port can be read only after listening has succeeded, and a failed ASSERT here keeps the test
    // body from running.
    ASSERT_TRUE(server.listen(0));
    port = *server.boundPort();
  }
  // Every peer looks like another machine on the local network.
  void fromElsewhere() {
    // The sockets stay loopback; only the host text the server judges them by changes. The tests
    // call this before they connect.
    server.peerHost = [](const boost::asio::ip::tcp::endpoint&) { return std::string("192.168.1.5"); };
  }
  std::unique_ptr<LoopbackClient> client() {
    auto c = std::make_unique<LoopbackClient>(loop, port);
    // ASSERT cannot be used in a function that returns a value, so a failed connection is only
    // recorded here and the test carries on with the client.
    EXPECT_TRUE(c->connected());
    return c;
  }
  static std::string refusal() {
    // The whole reply is spelled out, so a changed header fails the tests too. Content-Length 13
    // is the size of {"pair":true} and has to change with it.
    return "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
           "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: "
           "keep-alive\r\n\r\n{\"pair\":true}";
  }
  std::uint16_t port = 0;
};

TEST_F(Framing, ReplyBytesAreExact) {
  auto c = client();
  c->send(kStateRequest);
  const auto reply = c->reply();
  ASSERT_TRUE(reply);
  const std::string body = bodyOf(*reply);
  // The head is whatever precedes the body, and the expected length is taken from the body
  // received. The check therefore holds for a state of any size.
  EXPECT_EQ(reply->substr(0, reply->size() - body.size()),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(json(body).at("v").as_int64(), server.version);
  // A stray byte after the body would be read as the start of the next reply on a kept-alive
  // connection.
  EXPECT_TRUE(c->received.empty());
}

TEST_F(Framing, HeadSplitIntoSingleBytesIsAnsweredOnceComplete) {
  auto c = client();
  // A since that is not a number does not park the request: the reply is expected as soon as the
  // head is complete.
  const std::string request = "GET /state?since=x HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // The loop stops one byte short, before the final line feed. The closing \r\n\r\n thus arrives
  // in four pieces, and a search that looked only at the newest bytes would miss it.
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    c->send(request.substr(i, 1));
    EXPECT_TRUE(c->received.empty()) << i;
  }
  c->send(request.substr(request.size() - 1));
  const auto reply = c->reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(statusOf(*reply), "HTTP/1.1 200 OK");
}

TEST_F(Framing, KeepAliveServesManyRequestsAndPipelinedOnes) {
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    c->send(kStateRequest);
    ASSERT_TRUE(c->reply()) << i;
  }
  // Two requests in one write are both answered, in order.
  c->send("POST /do?c=nothing&rid=a HTTP/1.1\r\nHost: [::1]\r\n\r\nGET /project HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Each reply() takes one reply off the front, so the order is visible in the bodies: "v" belongs
  // to /do and "tracks" to /project.
  const auto first = c->reply();
  const auto second = c->reply();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(json(bodyOf(*first)).contains("v"));
  EXPECT_TRUE(json(bodyOf(*second)).contains("tracks"));
  // All five requests went over the one connection.
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(Framing, MalformedRequestLinesStillGetTheState) {
  // Repeated spaces are skipped, and a request line without a target is read as "/", which also
  // answers with the state. Each head keeps a loopback Host, so only the request line is out of
  // order.
  for (const char* request : {"GET    /state    HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET\r\nHost: 127.0.0.1\r\n\r\n",
                              " \r\nHost: 127.0.0.1\r\n\r\n", "\xff\xfe\r\nHost: 127.0.0.1\r\n\r\n"}) {
    auto c = client();
    c->send(request);
    const auto reply = c->reply();
    ASSERT_TRUE(reply) << request;
    EXPECT_TRUE(json(bodyOf(*reply)).contains("v")) << request;
  }
}

TEST_F(Framing, KeyRuleFromAnotherMachine) {
  fromElsewhere();
  struct Case {
    std::string headers;
    bool admitted;
  };
  // The header name matches in any case, and spaces and tabs around the value are dropped. What
  // remains must equal the key exactly: the key written twice and the key without its first
  // character are both refused.
  const Case cases[] = {
      {"", false},
      {"X-Kestrova-Key: wrong\r\n", false},
      {"x-kestrova-key: \r\n", false},
      {"x-kestrova-key :" + kKey + "\r\n", false},  // space before the colon: not the key header
      {"X-KESTROVA-KEY: \t " + kKey + " \t\r\n", true},
      {"x-kestrova-key:" + kKey + "\r\nx-kestrova-key: wrong\r\n", true},
      {"x-kestrova-key: wrong\r\nx-kestrova-key: " + kKey + "\r\n", false},  // only the first one counts
      {"x-kestrova-key: " + kKey + kKey + "\r\n", false},
      {"x-kestrova-key: " + kKey.substr(1) + "\r\n", false},
  };
  for (const Case& k : cases) {
    auto c = client();
    // Each entry carries its own line end, so the last \r\n is the blank line that ends the head,
    // also when there are no headers at all.
    c->send("GET /state HTTP/1.1\r\n" + k.headers + "\r\n");
    const auto reply = c->reply();
    ASSERT_TRUE(reply) << k.headers;
    if (k.admitted) {
      EXPECT_EQ(statusOf(*reply), "HTTP/1.1 200 OK") << k.headers;
    } else {
      // The complete reply is compared, so a missing, an empty and a wrong key cannot be told
      // apart from outside.
      EXPECT_EQ(*reply, refusal()) << k.headers;
    }
  }
}

TEST_F(Framing, LoopbackIsTrustedEvenWithAWrongKey) {
  auto c = client();
  // The same wrong key from another machine gets a 401 in KeyRuleFromAnotherMachine. Here the
  // peer's address decides and the key makes no difference.
  c->send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrova-key: wrong\r\nUser-Agent: local\r\n\r\n");
  const auto reply = c->reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(statusOf(*reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(server.lastAgent, "");  // agents are only noted for other machines
}

TEST_F(Framing, IPv4AndIPv6LoopbackPeersAreTrusted) {
  std::vector<std::string> hosts;
  // Records the address and hands it back unchanged, so a failing check can print the text the
  // server judged.
  server.peerHost = [&](const boost::asio::ip::tcp::endpoint& peer) {
    hosts.push_back(peer.address().to_string());
    return hosts.back();
  };
  // IPv4 goes first, because the skip below leaves the whole test and would otherwise drop the
  // IPv4 check on a machine without IPv6.
  for (const bool ipv6 : {false, true}) {
    LoopbackClient c(loop, port, ipv6);
    if (!c.connected()) {
      // Only IPv6 may be absent; failing to reach the IPv4 loopback is an error. The environment
      // variable turns the skip into a failure where IPv6 is expected to work.
      ASSERT_TRUE(ipv6);
      if (std::getenv("KESTROVA_REQUIRE_IPV6")) FAIL() << "KESTROVA_REQUIRE_IPV6 is set but ::1 cannot be reached";
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    c.send(kStateRequest);
    const auto reply = c.reply();
    ASSERT_TRUE(reply) << ipv6;
    EXPECT_EQ(statusOf(*reply), "HTTP/1.1 200 OK") << hosts.back();
  }
}

TEST_F(Framing, RefusedRequestLeavesTheConnectionOpenForTheNext) {
  fromElsewhere();
  auto c = client();
  c->send("GET /state HTTP/1.1\r\nUser-Agent:  Watch/1 \r\n\r\n");
  EXPECT_EQ(c->reply(), refusal());
  EXPECT_EQ(server.lastAgent, "Watch/1");  // noted before and whatever the key decision
  EXPECT_FALSE(server.lastWatch);          // a refused request does not reach the router
  // This goes over the same socket as the refused request: admission is decided for each request,
  // and an earlier refusal does not stick to the connection.
  c->send("GET /state HTTP/1.1\r\nx-kestrova-key: " + kKey + "\r\nUser-Agent: Watch/2\r\n\r\n");
  const auto reply = c->reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(statusOf(*reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(server.lastAgent, "Watch/2");
  EXPECT_TRUE(server.lastWatch);
}

TEST_F(Framing, LevelsWithoutTheKeyIsRefusedNotStreamed) {
  fromElsewhere();
  auto c = client();
  c->send("GET /levels HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c->reply(), refusal());
  // The key is checked before the connection turns into a stream, so the refusal is an ordinary
  // reply with a length.
  EXPECT_EQ(server.streamCount(), 0u);
}

TEST_F(Framing, HeadLimit) {
  auto over = client();
  // One byte more than 64 KiB without a blank line. pump() returns true once the server has
  // closed, and no reply comes first.
  over->send(std::string(65537, 'a'));
  EXPECT_TRUE(over->pump());
  EXPECT_TRUE(over->received.empty());

  auto at = client();
  // Exactly 64 KiB is still waited on. The four bytes that follow bring the total to 65540, yet
  // the head is answered, since its text before the blank line is within the limit.
  at->send(std::string(65536, 'a'));
  EXPECT_FALSE(at->pump());
  at->send("\r\n\r\n");  // the blank line may still end it within the next read
  ASSERT_TRUE(at->reply());
}

TEST_F(Framing, PeerThatStopsSendingGetsItsReplyThenTheClose) {
  auto c = client();
  c->send(kStateRequest);
  // Closes only the sending half. The server sees the end of input but must still deliver the
  // reply before it closes its side.
  c->shutdownWrite();
  ASSERT_TRUE(c->reply());
  EXPECT_TRUE(c->pump());

  auto partial = client();
  partial->send("GET /state HTTP/1.1\r\n");
  partial->shutdownWrite();
  // A head cut off by the end of input can never be completed, so the connection closes without an
  // answer.
  EXPECT_TRUE(partial->pump());
  EXPECT_TRUE(partial->received.empty());
}

TEST_F(Framing, ParkedPollIsWrittenWhenTheStateChanges) {
  auto c = client();
  c->send(kStateRequest);
  ASSERT_TRUE(c->reply());
  c->send("GET /state?since=" + std::to_string(server.version) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The client already has this version, so nothing is written yet.
  EXPECT_FALSE(c->reply());
  // Set before onChange(), which wakes the parked request, so that the reply carries the new
  // count.
  controller.takes = 4;
  controller.onChange();
  const auto reply = c->reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json(bodyOf(*reply)).at("takes").as_int64(), 4);
  // Keep-alive after a parked reply, too.
  c->send(kStateRequest);
  EXPECT_TRUE(c->reply());
}

TEST_F(Framing, ClientGoneWhileParkedIsHarmless) {
  auto c = client();
  // The first request is answered and the second parks, which leaves a waiter behind for a client
  // that then disappears.
  c->send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /state?since=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(c->reply());
  EXPECT_EQ(server.waiters.size(), 1u);
  c->close();
  controller.takes = 1;
  controller.onChange();
  // Gives the loop time to notice the closed socket; after that neither the waiter nor the
  // connection may remain.
  loop.advance(0.1);
  EXPECT_TRUE(server.waiters.empty());
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(Framing, APortInUseLeavesNoServerAndSaysWhichPort) {
  std::string said;
  Server other(loop, controller, &pairing, [] { return kKey; });
  // The line is copied, because a string_view need not outlive the call.
  other.notice = [&](std::string_view line) { said += line; };
  EXPECT_FALSE(other.listen(port));
  EXPECT_FALSE(other.listening());
  EXPECT_NE(said.find(std::to_string(port)), std::string::npos);
  EXPECT_NE(said.find("KESTROVA_PORT"), std::string::npos);
  EXPECT_EQ(said.find('\n'), std::string::npos);
}

TEST_F(Framing, ServerGoneClosesItsConnections) {
  // A server of its own, so that it can be destroyed in mid-test while its clients live on.
  auto other = std::make_unique<Server>(loop, controller, &pairing, [] { return kKey; });
  ASSERT_TRUE(other->listen(0));
  LoopbackClient idle(loop, *other->boundPort());
  idle.send(kStateRequest);
  ASSERT_TRUE(idle.reply());
  LoopbackClient parked(loop, *other->boundPort());
  parked.send("GET /state?since=" + std::to_string(other->version) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(other->waiters.size(), 1u);
  other.reset();
  EXPECT_TRUE(idle.pump());
  EXPECT_TRUE(parked.pump());
  // The parked request gets the close alone, not a last state.
  EXPECT_TRUE(parked.received.empty());
}

// A stream peer that falls behind: lines queue on the server while the socket is full, and every one of them still
// arrives, in order, once the peer reads again.
TEST_F(Framing, LinesQueuedBehindASlowPeerAreAllDelivered) {
  using boost::asio::ip::tcp;
  // The connection is built by hand, without the server's listener, so that its send buffer can be
  // made small. The peer connects before accept() is called; the backlog holds it, so accept()
  // does not hang.
  tcp::acceptor acceptor(loop.io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  LoopbackClient peer(loop, acceptor.local_endpoint().port(), false, 8192);
  tcp::socket socket(loop.io());
  acceptor.accept(socket);
  socket.set_option(tcp::socket::send_buffer_size(4096));
  // A blocking write to a full socket would stall the only thread, which also has to read for the
  // peer.
  socket.non_blocking(true);
  auto connection = std::make_shared<server_detail::Connection>(server, std::move(socket), "127.0.0.1", true);
  connection->mode = server_detail::Connection::Mode::stream;

  std::string expected;
  // A line with its line feed takes 60 to 63 bytes, about 188,000 in all. That stays below the 256
  // KiB limit even if the peer has read nothing, so the stream must not be given up.
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "{\"line\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'x') + "\"}";
    connection->streamWrite(line, "\n");
    expected += line + "\n";
    loop.runReady();
  }
  // The kernel reopens the window at its own pace: wait on the sockets (not on any timed behaviour) until done.
  for (int round = 0; round < 10000 && peer.received.size() < expected.size(); ++round) {
    const std::size_t before = peer.received.size();
    peer.pump(1);
    if (peer.received.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(connection->failed);
  EXPECT_EQ(peer.received.size(), expected.size());
  // EXPECT_TRUE keeps both long texts out of the failure message; the numbered lines make any loss
  // or swap break the equality.
  EXPECT_TRUE(peer.received == expected);
  connection->close();
}

// A stream peer that stops reading: once more than 256 KiB wait behind the socket, the stream counts as gone
// rather than growing without end.
TEST_F(Framing, AStreamPeerThatStopsReadingIsGivenUpPast256KiB) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(loop.io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  LoopbackClient peer(loop, acceptor.local_endpoint().port(), false, 8192);
  tcp::socket socket(loop.io());
  acceptor.accept(socket);
  socket.set_option(tcp::socket::send_buffer_size(4096));
  socket.non_blocking(true);
  auto connection = std::make_shared<server_detail::Connection>(server, std::move(socket), "127.0.0.1", true);
  connection->mode = server_detail::Connection::Mode::stream;

  // 999 characters and the line feed make 1000 bytes a line. The peer never reads in this test.
  const std::string line(999, 'x');
  std::size_t written = 0;
  // The 4 MiB bound ends the loop if the connection never gives up.
  while (!connection->failed && written < 4 * 1024 * 1024) {
    connection->streamWrite(line, "\n");
    written += line.size() + 1;
    loop.runReady();
    // Up to 262 lines, 262,000 bytes, fit within the limit even if the kernel took none of them,
    // so failing this early would be wrong.
    if (written <= 262144) {
      ASSERT_FALSE(connection->failed) << written;
    }
  }
  EXPECT_TRUE(connection->failed);
  // What the kernel holds for the two sockets comes on top of the 256 KiB.
  EXPECT_LT(written, 262144u + 1024u * 1024u);
  connection->close();
}

}  // namespace
}  // namespace kestrova::testing_server
