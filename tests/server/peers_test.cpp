// Who the server trusts, how it frames request bodies, and how it holds up against idle and hostile peers: real
// loopback sockets, simulated time. Clients connect from other 127.x addresses to stand for other machines.

#include "server/server.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace kestrova::testing_server {
namespace {

// 127.0.0.1 is this machine; any other 127.x.y.z stands for a machine at 10.x.y.z.
std::string standIn(const boost::asio::ip::tcp::endpoint& peer) {
  std::string address = peer.address().to_string();
  if (address.starts_with("::ffff:")) address.erase(0, 7);  // the listener is dual-stack
  if (address == "127.0.0.1" || !address.starts_with("127.")) return address;
  return "10." + address.substr(4);
}

class Peers : public ::testing::Test, public ServerWorld {
 protected:
  void SetUp() override {
    raiseOpenFileLimit();
    server.peerHost = standIn;
    ASSERT_TRUE(server.listen(0));
    port = *server.boundPort();
  }
  std::unique_ptr<LoopbackClient> client(const std::string& from = {}) {
    auto c = std::make_unique<LoopbackClient>(loop, port, false, 0, from);
    EXPECT_TRUE(c->connected()) << from;
    return c;
  }
  // Requests from a keyed watch on another machine.
  static std::string watchRequest(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 192.168.1.20:47833\r\nx-kestrova-key: " + kKey + "\r\n\r\n";
  }
  std::uint16_t port = 0;
};

// ---- Trust: a web page in a browser on this machine is not this machine ----

TEST_F(Peers, LoopbackTrustNeedsALoopbackHostAndNoOtherSite) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* what;
    const char* from;  // empty: this machine
    std::string headers;
    bool admitted;
  };
  const std::string key = "x-kestrova-key: " + kKey + "\r\n";
  const Case cases[] = {
      {"local tool, numeric host and port", "", "Host: 127.0.0.1:" + std::to_string(port) + "\r\n", true},
      {"local tool, localhost", "", "Host: localhost\r\n", true},
      {"local tool, IPv6 loopback", "", "Host: [::1]:47833\r\n", true},
      {"own page", "", "Host: 127.0.0.1\r\nOrigin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"own page by name", "", "Host: localhost\r\nOrigin: http://localhost:" + std::to_string(port) + "\r\n", true},
      {"typed into the address bar", "", "Host: localhost\r\nSec-Fetch-Site: none\r\n", true},
      {"no host", "", "", false},
      {"rebound name", "", "Host: attacker.example:47833\r\n", false},
      {"name that only starts like loopback", "", "Host: 127.0.0.1.attacker.example\r\n", false},
      {"other site's page", "", "Host: 127.0.0.1\r\nOrigin: https://attacker.example\r\n", false},
      {"sandboxed page", "", "Host: 127.0.0.1\r\nOrigin: null\r\n", false},
      {"page of another local port", "",
       "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n", false},
      {"cross-site fetch", "", "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"same-site fetch", "", "Host: localhost\r\nSec-Fetch-Site: Same-Site\r\n", false},
      {"other site's page with the key", "", "Host: 127.0.0.1\r\nOrigin: https://attacker.example\r\n" + key, true},
      {"another machine naming loopback", "127.0.0.9", "Host: 127.0.0.1\r\n", false},
      {"another machine with the key", "127.0.0.9", "Host: anything\r\n" + key, true},
  };
  for (const Case& c : cases) {
    auto peer = client(c.from);
    peer->send("POST /do?c=record HTTP/1.1\r\n" + c.headers + "\r\n");
    const auto reply = peer->reply();
    ASSERT_TRUE(reply) << c.what;
    if (c.admitted) {
      EXPECT_EQ(statusOf(*reply), "HTTP/1.1 200 OK") << c.what;
    } else {
      EXPECT_EQ(
          *reply,
          "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 13\r\n"
          "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n{\"pair\":true}")
          << c.what;
    }
  }
}

// ---- Request bodies are skipped, not read as the next request ----

TEST_F(Peers, ABodyOfTheDeclaredLengthIsSkipped) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // sent one after another
  };
  const std::string head = "POST /do?c=nothing&rid=first HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n";
  const std::string next = "POST /do?c=nothing&rid=second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const Case cases[] = {
      {"in one write", {head + "hello" + next}},
      {"body split from its head", {head + "he", "llo" + next}},
      {"body in single bytes", {head, "h", "e", "l", "l", "o", next}},
  };
  for (const Case& c : cases) {
    server.seen.clear();
    server.seenOrder.clear();
    auto peer = client();
    for (const std::string& piece : c.pieces) peer->send(piece);
    const auto first = peer->reply();
    const auto second = peer->reply();
    ASSERT_TRUE(first && second) << c.what;
    EXPECT_EQ(statusOf(*second), "HTTP/1.1 200 OK") << c.what;
    // The repeat guard notes only what it took for a POST: "helloPOST" would not count.
    EXPECT_TRUE(server.seen.contains("second")) << c.what;
  }
}

TEST_F(Peers, BodiesThatCannotBeSkippedEndTheConnection) {
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string headers;
    bool answered;  // the request itself is answered before the connection closes
  };
  const Case cases[] = {
      {"longer than the head limit", "Content-Length: 65537\r\n", false},
      {"a huge length", "Content-Length: 99999999999999999999999\r\n", false},
      {"chunked", "Transfer-Encoding: chunked\r\n", true},
      {"two lengths that disagree", "Content-Length: 5\r\nContent-Length: 6\r\n", true},
      {"a length that is no number", "Content-Length: five\r\n", true},
  };
  for (const Case& c : cases) {
    auto peer = client();
    peer->send("POST /do?c=nothing HTTP/1.1\r\n" + host + c.headers + "\r\nhello");
    EXPECT_EQ(peer->reply().has_value(), c.answered) << c.what;
    EXPECT_TRUE(peer->pump()) << c.what;
  }
  // The limit itself is allowed.
  auto peer = client();
  peer->send("POST /do HTTP/1.1\r\n" + host + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'x'));
  ASSERT_TRUE(peer->reply());
  peer->send("GET /state HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(peer->reply());
}

// ---- Idle connections ----

TEST_F(Peers, AHeadHasTenSecondsToArrive) {
  auto partial = client("127.0.0.9");
  partial->send("GET /state HTTP/1.1\r\nHost: x\r\n");
  auto silentLocal = client();
  auto refused = client("127.0.0.8");
  refused->send("GET /state HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(refused->reply());
  auto served = client();
  served->send("GET /state HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(served->reply());

  loop.advance(9.5);
  for (auto* c : {partial.get(), silentLocal.get(), refused.get(), served.get()}) EXPECT_FALSE(c->pump(1));
  loop.advance(1.6);
  EXPECT_TRUE(partial->pump(1));
  EXPECT_TRUE(silentLocal->pump(1));
  EXPECT_TRUE(refused->pump(1));
  EXPECT_FALSE(served->pump(1)) << "a served connection may idle between requests";

  loop.advance(60);
  EXPECT_FALSE(served->pump(1));
  served->send("GET /state HTTP/1.1\r\n");  // but once a head begins, it has ten seconds again
  loop.advance(9.5);
  EXPECT_FALSE(served->pump(1));
  loop.advance(1.6);
  EXPECT_TRUE(served->pump(1));
  const std::size_t idle = loop.pending();
  loop.advance(5);
  EXPECT_LE(loop.pending(), idle) << "nothing left to watch: the check stops";
}

TEST_F(Peers, AParkedPollOrAStreamIsNeverCutByTheHeadTimeout) {
  auto poll = client("127.0.0.3");
  poll->send(watchRequest("/state"));
  ASSERT_TRUE(poll->reply());
  poll->send(watchRequest("/state?since=" + std::to_string(server.version) + "&wait=12"));
  auto stream = client("127.0.0.3");
  stream->send(watchRequest("/levels"));
  loop.advance(11.9);
  EXPECT_FALSE(poll->pump(1));
  EXPECT_TRUE(poll->received.empty());
  loop.advance(0.2);
  ASSERT_TRUE(poll->reply());
  loop.advance(40);
  EXPECT_FALSE(stream->pump(1));
  EXPECT_EQ(server.streamCount(), 1u);
}

// ---- Many connections ----

// Connections that never finish their heads, from one address standing for another machine. Closes on the client
// side whatever the server has closed, so that the test holds only as many descriptors as the server lets it.
class Flood {
 public:
  Flood(SimLoop& loop, std::uint16_t port) : loop_(loop), port_(port) {}
  ~Flood() {
    for (int fd : open_) ::close(fd);
  }
  void open(int count, const std::function<std::string(int)>& from) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0) << "descriptors ran out after " << i;
      ASSERT_TRUE(LoopbackClient::bindTo(fd, from(i)));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::send(fd, "GET /state HTTP/1.1\r\nHost: x\r\n", 30, MSG_NOSIGNAL);
      open_.push_back(fd);
      if (i % 32 == 31) reap();
    }
    reap();
  }
  // Runs the server and drops the connections it closed; returns how many are still open.
  std::size_t reap() {
    for (int round = 0; round < 3; ++round) loop_.runReady();
    std::deque<int> still;
    for (int fd : open_) {
      char byte;
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd);
      } else {
        still.push_back(fd);
      }
    }
    open_ = std::move(still);
    return open_.size();
  }

 private:
  SimLoop& loop_;
  std::uint16_t port_;
  std::deque<int> open_;
};

TEST_F(Peers, TwoThousandUnfinishedHeadsFromAnotherMachineDoNotLockTheWatchOut) {
  auto watch = client("127.0.0.3");
  watch->send(watchRequest("/state"));
  ASSERT_TRUE(watch->reply());

  Flood flood(loop, port);
  flood.open(2000, [](int) { return std::string("127.0.0.2"); });
  EXPECT_LE(flood.reap(), 16u) << "open connections one peer address may hold";

  // The watch's long poll is answered when the state changes, and a fresh connection of its own gets in.
  watch->send(watchRequest("/state?since=" + std::to_string(server.version)));
  EXPECT_FALSE(watch->pump(1));
  controller.takes = 7;
  controller.onChange();
  const auto answer = watch->reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json(bodyOf(*answer)).at("takes").as_int64(), 7);
  auto again = client("127.0.0.3");
  again->send(watchRequest("/state"));
  EXPECT_TRUE(again->reply());
  auto local = client();
  local->send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(local->reply());
}

TEST_F(Peers, AtTheTotalLimitTheOldestUnkeyedConnectionMakesRoom) {
  server.connectionLimit = 6;
  auto watch = client("127.0.0.3");
  watch->send(watchRequest("/state"));
  ASSERT_TRUE(watch->reply());
  watch->send(watchRequest("/state?since=" + std::to_string(server.version)));  // parked
  auto local = client();

  {
    // Each flooding connection from an address of its own, so that only the total limit applies.
    Flood flood(loop, port);
    flood.open(40, [](int i) { return "127.0.1." + std::to_string(i + 1); });
    EXPECT_EQ(flood.reap(), 4u);
    EXPECT_EQ(server.waiters.size(), 1u) << "the keyed watch's parked poll stays";
    EXPECT_FALSE(local->pump(1)) << "this machine's connection stays";
    local->send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(local->reply());
  }

  // When everything open is trusted, a newcomer from this machine still gets in; one from elsewhere does not.
  local->pump();
  server.connectionLimit = 2;
  auto another = client();
  another->send("GET /state HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(another->reply());
  auto stranger = client("127.0.0.7");
  EXPECT_TRUE(stranger->pump());
}

}  // namespace
}  // namespace kestrova::testing_server
