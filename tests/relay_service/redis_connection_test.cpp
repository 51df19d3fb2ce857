// One Redis connection on the io_context against private redis-servers, plain and TLS: replies of every size in
// order, published messages to a subscriber, a server that dies, certificates that must be refused, and peers
// that send what is not Redis.

#include "relay_service/redis_connection.h"
#include "redis_server.h"
#include "redis_tls_files.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <optional>

namespace kestrova::relay_service::test {
namespace {

using tcp = boost::asio::ip::tcp;
// Room for the 8 MiB replies below; tests of the limit itself pass a smaller one to Client.
constexpr std::size_t kMaxReply = 32 * 1024 * 1024;

// Runs the loop until the check holds; bounded by real time (this is real I/O).
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& check) {
  // The deadline keeps a reply that never comes from hanging the test: after ten seconds the check
  // is false and the caller's assertion fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!check() && std::chrono::steady_clock::now() < deadline) {
    // An io_context that ran out of work is stopped, and run_for() would then return at once
    // without running anything new.
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return check();
}

// A connection and what it reported.
struct Client {
  // A null tls means plain TCP. The callbacks hold a raw `this`, so a Client must stay where it
  // was built while its connection is open.
  Client(boost::asio::io_context& io, boost::asio::ssl::context* tls, std::size_t maxReply = kMaxReply)
      : link(std::make_shared<RedisConnection>(io, tls, maxReply)) {
    link->onReady = [this] { ready = true; };
    link->onClosed = [this](const std::string& why) { closed = why; };
    link->onPushed = [this](RedisReply reply) { pushed.push_back(std::move(reply)); };
  }
  // Closes the connection while the members its callbacks write to still exist.
  ~Client() { link->close(); }
  // Sends a command; its reply lands in `replies` (nothing: the connection ended first).
  void command(std::vector<std::string> args) {
    link->command(args, [this](std::optional<RedisReply> reply) { replies.push_back(std::move(reply)); });
  }

  std::shared_ptr<RedisConnection> link;
  bool ready = false;
  // The reason given for the end; empty while no end was reported.
  std::optional<std::string> closed;
  std::vector<RedisReply> pushed;
  // One entry per command, in the order answered. An empty optional means the connection ended,
  // which is different from a nil reply sent by Redis.
  std::vector<std::optional<RedisReply>> replies;
};

// `files` may be null unless withCertificate is true, which reads the certificate and key from it.
std::optional<boost::asio::ssl::context> clientTls(const std::string& ca, bool withCertificate = false,
                                                   const RedisTlsFiles* files = nullptr) {
  std::string error;
  auto context = makeRedisTlsContext(ca, withCertificate ? std::optional(files->clientCert) : std::nullopt,
                                     withCertificate ? std::optional(files->clientKey) : std::nullopt, error);
  EXPECT_TRUE(context) << error;
  return context;
}

class RedisConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { KESTROVA_NEED_REDIS(); }
  // A fixture member, so it outlives the clients and peers declared in a test body, whose sockets
  // depend on it.
  boost::asio::io_context io;
  RedisTlsFiles files;
};

TEST_F(RedisConnectionTest, RepliesOfEverySizeComeBackInOrderOverTcpAndTls) {
  RedisServer plain, tls(files.server());
  ASSERT_TRUE(plain.running() && tls.running());
  // Declared outside the loop because clients keep a pointer to it rather than a copy.
  auto context = clientTls(files.ca);
  for (const bool overTls : {false, true}) {
    SCOPED_TRACE(overTls ? "TLS" : "TCP");
    Client c(io, overTls ? &*context : nullptr);
    // The name matters for TLS: the server's certificate holds "localhost" and not 127.0.0.1.
    c.link->connect("localhost", overTls ? tls.port() : plain.port());
    // Sent before the connection is up: they wait for it.
    c.command({"SET", "small", "1"});
    // Eight megabytes do not fit the socket buffers (or one TLS record) in one go.
    const std::string big(8 * 1024 * 1024, 'k');
    c.command({"SET", "big", big});
    c.command({"GET", "big"});
    c.command({"GET", "missing"});
    // "big" is no number, so Redis answers with an error. That is an ordinary reply: the
    // connection stays up and the next INCR still works.
    c.command({"INCR", "big"});
    c.command({"INCR", "counter"});
    ASSERT_TRUE(runUntil(io, [&] { return c.replies.size() == 6; }));
    EXPECT_TRUE(c.ready);
    // Asserted for all before any is dereferenced below.
    for (const auto& reply : c.replies) ASSERT_TRUE(reply);
    EXPECT_EQ(c.replies[0]->kind, RedisReply::Kind::status);
    EXPECT_EQ(c.replies[0]->text, "OK");
    EXPECT_EQ(c.replies[2]->text, big);
    EXPECT_EQ(c.replies[3]->kind, RedisReply::Kind::nil);
    EXPECT_EQ(c.replies[4]->kind, RedisReply::Kind::error);
    EXPECT_EQ(c.replies[5]->kind, RedisReply::Kind::integer);
    // 1 in both passes, since each pass talks to its own server with its own counter.
    EXPECT_EQ(c.replies[5]->integer, 1);
    EXPECT_FALSE(c.closed);
  }
}

TEST_F(RedisConnectionTest, ASubscriberHearsWhatIsPublished) {
  RedisServer redis(files.server());
  auto context = clientTls(files.ca);
  Client sub(io, &*context), pub(io, &*context);
  sub.link->connect("localhost", redis.port());
  pub.link->connect("localhost", redis.port());
  // send() takes no reply handler: the confirmation and the messages after it arrive through
  // onPushed.
  sub.link->send({"SUBSCRIBE", "news"});
  // Redis does not keep messages for later subscribers, so publishing before this confirmation
  // could lose the first ones.
  ASSERT_TRUE(runUntil(io, [&] { return sub.pushed.size() == 1; }));
  for (int i = 0; i < 100; ++i) pub.command({"PUBLISH", "news", "m" + std::to_string(i)});
  // The confirmation plus 100 messages.
  ASSERT_TRUE(runUntil(io, [&] { return sub.pushed.size() == 101; }));
  EXPECT_EQ(sub.pushed[0].elements.at(0).text, "subscribe");
  // A message has three elements: the kind, the channel and the text, hence index 2.
  EXPECT_EQ(sub.pushed[1].elements.at(2).text, "m0");
  EXPECT_EQ(sub.pushed[100].elements.at(2).text, "m99");
  ASSERT_TRUE(pub.replies.at(0));
  EXPECT_EQ(pub.replies[0]->integer, 1);  // one subscriber heard it
}

TEST_F(RedisConnectionTest, AServerThatDiesEndsTheConnectionAndPendingCommands) {
  RedisServer redis;
  {
    Client c(io, nullptr);
    c.link->connect("127.0.0.1", redis.port());
    c.command({"PING"});
    ASSERT_TRUE(runUntil(io, [&] { return c.replies.size() == 1; }));
    // Blocks on the server until it dies: the command is pending when the connection goes.
    c.command({"BLPOP", "nothing", "0"});
    io.restart();
    // Gives BLPOP time to reach the server. There is no reply to wait for, so a fixed 20 ms takes
    // the place of runUntil().
    io.run_for(std::chrono::milliseconds(20));
    redis.stop();
    ASSERT_TRUE(runUntil(io, [&] { return c.closed.has_value(); }));
    EXPECT_EQ(*c.closed, "closed the connection");
    ASSERT_EQ(c.replies.size(), 2u);
    EXPECT_FALSE(c.replies[1]);
    // Commands after the end are answered with nothing too, never left waiting.
    c.command({"PING"});
    ASSERT_TRUE(runUntil(io, [&] { return c.replies.size() == 3; }));
    EXPECT_FALSE(c.replies[2]);
  }
  // Nothing is left on the loop.
  io.restart();
  // poll() returns how many handlers it ran. Without the restart before it, a stopped io_context
  // would give 0 whatever was queued.
  EXPECT_EQ(io.poll(), 0u);

  Client nobody(io, nullptr);
  nobody.link->connect("127.0.0.1", freeLoopbackPort());
  ASSERT_TRUE(runUntil(io, [&] { return nobody.closed.has_value(); }));
  EXPECT_EQ(*nobody.closed, "cannot be reached: Connection refused");
  EXPECT_FALSE(nobody.ready);
}

TEST_F(RedisConnectionTest, TheServersCertificateMustBeTrustedAndNameTheHost) {
  RedisServer redis(files.server("yes"));
  ASSERT_TRUE(redis.running());
  auto trusted = clientTls(files.ca, true, &files);
  auto trustedWithoutCertificate = clientTls(files.ca);
  // Shows the same client certificate as `trusted`, so the authority is all that differs.
  auto otherAuthority = clientTls(files.otherCa, true, &files);
  struct Case {
    const char* name;
    boost::asio::ssl::context* tls;
    const char* host;
    std::string closed;  // how the reason starts; empty: PING is answered
  };
  // Each refused row changes one thing from the first. Without a client certificate the reason is
  // "ended TLS" and not a failed handshake: in TLS 1.3 the client finishes its side before the
  // server's refusal arrives.
  const Case cases[] = {
      {"trusted, right name, our certificate shown", &*trusted, "localhost", ""},
      {"another authority", &*otherAuthority, "localhost", "failed the TLS handshake: certificate not trusted ("},
      {"a name the certificate does not hold", &*trusted, "127.0.0.1",
       "failed the TLS handshake: certificate is not for \"127.0.0.1\" (name mismatch)"},
      {"no client certificate where Redis asks for one", &*trustedWithoutCertificate, "localhost",
       "ended TLS: tlsv13 alert certificate required (SSL routines)"},
      {"plain TCP to a TLS port", nullptr, "localhost", "closed the connection"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(io, k.tls);
    c.link->connect(k.host, redis.port());
    c.command({"PING"});
    // Ends in both outcomes, as PING gets either PONG or an empty optional.
    ASSERT_TRUE(runUntil(io, [&] { return c.replies.size() == 1; }));
    if (k.closed.empty()) {
      ASSERT_TRUE(c.replies[0]);
      EXPECT_EQ(c.replies[0]->text, "PONG");
      EXPECT_FALSE(c.closed);
    } else {
      EXPECT_FALSE(c.replies[0]);
      // Waited for separately, so the test does not depend on whether replies or onClosed come
      // first.
      ASSERT_TRUE(runUntil(io, [&] { return c.closed.has_value(); }));
      EXPECT_TRUE(c.closed->starts_with(k.closed)) << *c.closed;
    }
  }
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A peer on the io_context that sends `bytes` to whoever connects and then keeps quiet.
class RawPeer {
 public:
  RawPeer(boost::asio::io_context& io, std::string bytes)
      : acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), bytes_(std::move(bytes)) {
    // Accepts one connection, so each case needs a peer of its own.
    acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
      // Destroying the acceptor while it waits completes this handler with an error after the peer
      // is gone, so it must return before touching a member.
      if (error) return;
      // Kept as a member so the connection stays open after the write. The end seen by the client
      // is then its own decision, not the peer hanging up.
      socket_.emplace(std::move(socket));
      // The write refers to bytes_ without copying it, so the string must live as long as the
      // write.
      boost::asio::async_write(*socket_, boost::asio::buffer(bytes_),
                               [](const boost::system::error_code&, std::size_t) {});
    });
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  tcp::acceptor acceptor_;
  std::string bytes_;
  std::optional<tcp::socket> socket_;
};

TEST_F(RedisConnectionTest, WhatIsNotRedisEndsTheConnection) {
  auto context = clientTls(files.ca);
  struct Case {
    const char* name;
    std::string bytes;
    bool tls;
    std::string closed;
  };
  // The limit is 1048576 bytes. The large string announces 999999999 bytes and really sends 2 MiB.
  // The array sends 300000 elements of 4 bytes, 1200000 in all: each is tiny, so the limit has to
  // count the reply as a whole.
  const Case cases[] = {
      {"not the protocol", "?what\r\n", false, "sent what is not the Redis protocol"},
      {"one reply larger than allowed", "$999999999\r\n" + std::string(2 * 1024 * 1024, 'x'), false,
       "sent a reply over 1 MiB"},
      {"an endless array of small elements", "*100000000\r\n" + repeated(":1\r\n", 300000), false,
       "sent a reply over 1 MiB"},
      {"a Redis error line where TLS was expected", "-ERR unknown command\r\n", true,
       "does not speak TLS on this port"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawPeer peer(io, k.bytes);
    Client c(io, k.tls ? &*context : nullptr, 1024 * 1024);
    c.link->connect("localhost", peer.port());
    c.command({"PING"});
    ASSERT_TRUE(runUntil(io, [&] { return c.closed.has_value(); }));
    EXPECT_EQ(*c.closed, k.closed);
    ASSERT_EQ(c.replies.size(), 1u);
    EXPECT_FALSE(c.replies[0]);
  }
}

TEST(RedisTlsContextTest, FilesThatCannotBeUsedAreNamed) {
  RedisTlsFiles files;
  struct Case {
    std::optional<std::string> ca, cert, key;
    std::string error;
  };
  // The third refused row pairs a usable certificate with a key that belongs to another one. In
  // the second, the file can be read but holds a key and no certificate authority.
  const Case cases[] = {
      {files.ca, files.clientCert, files.clientKey, ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},  // the system's authorities
      {"/nonexistent/ca.pem", std::nullopt, std::nullopt,
       "cannot read the Redis CA file /nonexistent/ca.pem: No such file or directory"},
      {files.key, std::nullopt, std::nullopt, "cannot use the Redis CA file " + files.key},
      {files.ca, files.clientCert, files.key, "cannot use the Redis client key " + files.key},  // not its key
  };
  for (const Case& k : cases) {
    std::string error;
    const auto context = makeRedisTlsContext(k.ca, k.cert, k.key, error);
    EXPECT_EQ(context.has_value(), k.error.empty()) << error;
    // Every string starts with the empty one, so for accepted rows the has_value() check above
    // carries the test.
    EXPECT_TRUE(error.starts_with(k.error)) << error;
  }
}

}  // namespace
}  // namespace kestrova::relay_service::test
