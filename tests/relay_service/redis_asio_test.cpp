// hiredis on the io_context against a private redis-server: replies of every size arrive, published messages
// reach a subscriber, and a server that dies ends the connection cleanly.

#include "relay_service/redis_asio.h"
#include "redis_server.h"

#include <gtest/gtest.h>
#include <hiredis/async.h>

#include <functional>
#include <optional>

namespace kestrova::relay_service::test {
namespace {

struct Connection {
  redisAsyncContext* context = nullptr;
  std::optional<int> connected;     // status of the connect callback
  std::optional<int> disconnected;  // status of the disconnect callback
};

// Runs the loop until the check holds; bounded by real time (this is real I/O).
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!check() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return check();
}

redisAsyncContext* open(boost::asio::io_context& io, int port, Connection& c) {
  c.context = redisAsyncConnect("127.0.0.1", port);
  if (!c.context || c.context->err) {
    if (c.context) redisAsyncFree(c.context);
    c.context = nullptr;
    return nullptr;
  }
  c.context->data = &c;
  EXPECT_TRUE(attachRedisToAsio(c.context, io));
  EXPECT_FALSE(attachRedisToAsio(c.context, io));  // once only
  redisAsyncSetConnectCallback(c.context, [](const redisAsyncContext* ac, int status) {
    static_cast<Connection*>(ac->data)->connected = status;
  });
  redisAsyncSetDisconnectCallback(c.context, [](const redisAsyncContext* ac, int status) {
    static_cast<Connection*>(ac->data)->disconnected = status;
  });
  return c.context;
}

using Replies = std::vector<std::string>;

void collect(redisAsyncContext*, void* reply, void* privdata) {
  auto* out = static_cast<Replies*>(privdata);
  const auto* r = static_cast<redisReply*>(reply);
  if (!r) return out->push_back("<none>");
  if (r->type == REDIS_REPLY_ARRAY) {
    std::string joined;
    for (std::size_t i = 0; i < r->elements; ++i)
      joined += (i ? "|" : "") + std::string(r->element[i]->str ? r->element[i]->str : "", r->element[i]->len);
    return out->push_back(joined);
  }
  out->push_back(r->str ? std::string(r->str, r->len) : std::to_string(r->integer));
}

TEST(RedisAsioTest, CommandsAndRepliesOfEverySize) {
  KESTROVA_NEED_REDIS();
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  boost::asio::io_context io;
  Connection c;
  ASSERT_TRUE(open(io, redis.port(), c));
  ASSERT_TRUE(runUntil(io, [&] { return c.connected.has_value(); }));
  EXPECT_EQ(*c.connected, REDIS_OK);

  // Eight megabytes do not fit the socket buffers in one go: hiredis has to ask for write and read readiness
  // again and again, and nothing may stall.
  const std::string big(8 * 1024 * 1024, 'k');
  Replies replies;
  redisAsyncCommand(c.context, collect, &replies, "SET small %s", "1");
  redisAsyncCommand(c.context, collect, &replies, "SET big %b", big.data(), big.size());
  redisAsyncCommand(c.context, collect, &replies, "GET big");
  redisAsyncCommand(c.context, collect, &replies, "GET small");
  redisAsyncCommand(c.context, collect, &replies, "INCR counter");
  ASSERT_TRUE(runUntil(io, [&] { return replies.size() == 5; }));
  EXPECT_EQ(replies[0], "OK");
  EXPECT_EQ(replies[1], "OK");
  EXPECT_EQ(replies[2].size(), big.size());
  EXPECT_EQ(replies[2], big);
  EXPECT_EQ(replies[3], "1");
  EXPECT_EQ(replies[4], "1");
  redisAsyncDisconnect(c.context);
  ASSERT_TRUE(runUntil(io, [&] { return c.disconnected.has_value(); }));
  EXPECT_EQ(*c.disconnected, REDIS_OK);
}

TEST(RedisAsioTest, SubscriberHearsWhatIsPublished) {
  KESTROVA_NEED_REDIS();
  RedisServer redis;
  boost::asio::io_context io;
  Connection sub, pub;
  ASSERT_TRUE(open(io, redis.port(), sub));
  ASSERT_TRUE(open(io, redis.port(), pub));
  Replies heard, published;
  redisAsyncCommand(sub.context, collect, &heard, "SUBSCRIBE news");
  ASSERT_TRUE(runUntil(io, [&] { return heard.size() == 1; }));
  EXPECT_EQ(heard[0], "subscribe|news|" /* the count is an integer element */);
  for (int i = 0; i < 100; ++i) redisAsyncCommand(pub.context, collect, &published, "PUBLISH news m%d", i);
  ASSERT_TRUE(runUntil(io, [&] { return heard.size() == 101; }));
  EXPECT_EQ(heard[1], "message|news|m0");
  EXPECT_EQ(heard[100], "message|news|m99");
  EXPECT_EQ(published[0], "1");  // one subscriber heard it
  redisAsyncDisconnect(sub.context);
  redisAsyncDisconnect(pub.context);
  ASSERT_TRUE(runUntil(io, [&] { return sub.disconnected && pub.disconnected; }));
}

TEST(RedisAsioTest, AServerThatDiesEndsTheConnectionAndPendingCommands) {
  KESTROVA_NEED_REDIS();
  RedisServer redis;
  boost::asio::io_context io;
  Connection c;
  ASSERT_TRUE(open(io, redis.port(), c));
  Replies replies;
  redisAsyncCommand(c.context, collect, &replies, "PING");
  ASSERT_TRUE(runUntil(io, [&] { return replies.size() == 1; }));
  // Blocks on the server until it dies: the command is pending when the connection goes.
  redisAsyncCommand(c.context, collect, &replies, "BLPOP nothing 0");
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  redis.stop();
  ASSERT_TRUE(runUntil(io, [&] { return c.disconnected.has_value(); }));
  EXPECT_EQ(*c.disconnected, REDIS_ERR);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], "<none>");
  // Nothing is left on the loop: the descriptor was handed back and its waits ended.
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

TEST(RedisAsioTest, NobodyListeningGivesAFailedConnect) {
  boost::asio::io_context io;
  Connection c;
  const int port = freeLoopbackPort();
  if (!open(io, port, c))
    SUCCEED() << "refused at once";  // also fine: hiredis saw the refusal itself
  else {
    ASSERT_TRUE(runUntil(io, [&] { return c.connected.has_value(); }));
    EXPECT_EQ(*c.connected, REDIS_ERR);
    EXPECT_FALSE(c.disconnected.has_value());  // never connected, so no disconnect
  }
}

}  // namespace
}  // namespace kestrova::relay_service::test
