// One node in memory on loopback: a watch request goes down the computer's WebSocket and the reply comes back;
// the errors a watch or a computer can run into are answered clearly.

#include "common/web_assets.h"
#include "relay_fixture.h"
#include "relay_service/names.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>

namespace kestrova::relay_service::test {
namespace {

namespace json = boost::json;

// Each test gets a fresh node without Redis, so no count, code or announcement carries over from
// one test to the next. Within a test they do carry over, and several tests depend on that.
class RelayTest : public ::testing::Test {
 protected:
  // The derived fixtures change only the limits and the trusted proxies. With the default empty
  // proxy list, an X-Forwarded-For header from the loopback client is not believed.
  explicit RelayTest(Limits limits = {}, std::vector<AddressRange> proxies = {})
      : node(clock, std::nullopt, limits, std::nullopt, std::move(proxies)) {}
  // A computer connected and known to the node.
  std::unique_ptr<FakeComputer> connect(const std::string& key = kKey, std::size_t expected = 1) {
    auto computer = std::make_unique<FakeComputer>(node.port(), key);
    // An open socket on the client side does not yet prove that the node's hub lists the computer.
    // A request sent in between could be answered 503, so the helper returns only after the count
    // on the loop thread has reached `expected`.
    EXPECT_TRUE(computer->open()) << computer->handshakeError();
    EXPECT_TRUE(node.waitForComputers(expected));
    return computer;
  }
  // The clock is declared before the node because the node is built with a reference to it and
  // runs a thread. Members are destroyed in reverse order, so the node's thread is joined while
  // the clock still exists.
  ManualClock clock;
  Node node;
};

TEST_F(RelayTest, WatchRequestGoesDownAndTheReplyComesBack) {
  ASSERT_TRUE(node.started());
  auto computer = connect();
  struct Case {
    std::string method, target, expectedMethod, expectedP;
  };
  // The node strips "/m/" and the key and passes on the rest, query included.
  // "/m/<key>/state?since=7&wait=12" arrives as "/state?since=7&wait=12", and a bare trailing
  // slash arrives as "/".
  for (const Case& c : {Case{"GET", "/m/" + kKey + "/state?since=7&wait=12", "GET", "/state?since=7&wait=12"},
                        Case{"POST", "/m/" + kKey + "/jog?d=1&rid=r1", "POST", "/jog?d=1&rid=r1"},
                        Case{"GET", "/m/" + kKey + "/", "GET", "/"}}) {
    SCOPED_TRACE(c.target);
    // The watch runs in the background because its answer depends on the reply sent below. A
    // blocking call here would wait for a reply that this same thread has yet to send.
    auto watch = httpAsync(node.port(), c.method, c.target);
    const auto request = computer->next();
    ASSERT_TRUE(request);
    EXPECT_EQ(text(request->at("p")), c.expectedP);
    EXPECT_EQ(text(request->at("m")), c.expectedMethod);
    ASSERT_TRUE(request->at("id").is_int64());
    // The reply body travels as a JSON string inside the message. The non-ASCII name checks that
    // escaping it on the way up and unescaping it in the node gives back the same bytes.
    computer->reply(request->at("id").as_int64(), R"({"v":8,"name":"Ünïcode ♪"})");
    const HttpResult result = watch.get();
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, R"({"v":8,"name":"Ünïcode ♪"})");
    EXPECT_EQ(result.headers.at("Content-Type"), "application/json");
  }
  // One node serves all three cases, so the counter has added up to one per case.
  EXPECT_EQ(node.metrics().requestsRelayed, 3u);
}

TEST_F(RelayTest, OutstandingRequestsAreMatchedByIdWhateverTheOrderOfReplies) {
  auto computer = connect();
  std::vector<std::future<HttpResult>> watches;
  std::vector<std::int64_t> ids;
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    watches.push_back(httpAsync(node.port(), "GET", "/m/" + kKey + "/state?n=" + std::to_string(i)));
    const auto request = computer->next();  // one at a time, so that we know which is which
    ASSERT_TRUE(request);
    ids.push_back(request->at("id").as_int64());
    paths.push_back(std::string(request->at("p").as_string()));
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  // Replies go out in the order 2, 1, 0, each echoing the path of its own request. Watch 2 must
  // therefore read {"p":"/state?n=2"}; a node that matched replies by arrival would hand that body
  // to watch 0.
  for (int i = 2; i >= 0; --i) computer->reply(ids[i], R"({"p":")" + paths[i] + R"("})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(watches[i].get().body, R"({"p":"/state?n=)" + std::to_string(i) + R"("})");
}

TEST_F(RelayTest, WrongKeysAreAnsweredLikeAComputerThatIsNotThere) {
  auto computer = connect();
  const HttpResult absent = http(node.port(), "GET", "/m/" + kOtherKey + "/state");
  EXPECT_EQ(absent.status, 503u);
  EXPECT_EQ(absent.body, R"({"error":"computer not connected"})");
  // Four targets that hold no usable key: too short, an escaped slash after the key, an empty key,
  // and one with the length of a real key but a "!" in it. Status and body must equal those of the
  // absent computer, so a caller cannot tell a malformed key from an unused one.
  for (const std::string& target : std::vector<std::string>{"/m/short/state", "/m/" + kKey + "%2F/state", "/m//state",
                                                            "/m/" + kKey.substr(1) + "!/state"}) {
    SCOPED_TRACE(target);
    const HttpResult result = http(node.port(), "GET", target);
    EXPECT_EQ(result.status, absent.status);
    EXPECT_EQ(result.body, absent.body);
  }
  // A computer was connected throughout under kKey, so this shows that none of the near misses was
  // routed to it.
  EXPECT_EQ(computer->unread(), 0u);
  // A WebSocket with a key that cannot be one is refused the same way.
  FakeComputer bad(node.port(), "short");
  EXPECT_FALSE(bad.open());
}

TEST_F(RelayTest, AReplyThatNeverComesGets504AfterTheLimit) {
  auto computer = connect();
  auto watch = httpAsync(node.port(), "GET", "/m/" + kKey + "/state?since=3&wait=12");
  ASSERT_TRUE(computer->next());
  // A long poll of 12 s is well inside the limit.
  clock.advance(std::chrono::seconds(29));
  // Moving the clock does nothing by itself here; the sweep is what compares waiting requests with
  // the time. It runs on the loop thread and returns when done, so the count read next already
  // reflects it.
  node.sweep();
  EXPECT_EQ(node.outstanding(), 1u);
  // That makes 31 s in all. The test brackets the limit: at 29 s the request still waits, at 31 s
  // the sweep answers it.
  clock.advance(std::chrono::seconds(2));
  node.sweep();
  const HttpResult result = watch.get();
  EXPECT_EQ(result.status, 504u);
  EXPECT_EQ(result.body, R"({"error":"computer did not answer in time"})");
  EXPECT_EQ(node.metrics().timeouts, 1u);
}

TEST_F(RelayTest, AComputerThatReconnectsGetsTheRequestThatWasWaiting) {
  struct Case {
    const char* name;
    bool oldNoticedFirst;  // the old connection is seen to drop before the new one arrives
  };
  for (const Case c : {Case{"dropped, then back", true}, Case{"back before the drop is noticed", false}}) {
    SCOPED_TRACE(c.name);
    auto first = connect();
    auto watch = httpAsync(node.port(), "GET", "/m/" + kKey + "/state?since=9&wait=12");
    // The request must have reached the first computer before the connection changes. Otherwise
    // the case would only show a request being delivered for the first time.
    const auto sent = first->next();
    ASSERT_TRUE(sent);
    std::unique_ptr<FakeComputer> second;
    if (c.oldNoticedFirst) {
      first->drop();
      ASSERT_TRUE(node.waitForComputers(0));
      // The watch must get neither an error nor an answer while no computer is connected: the node
      // holds the request for the computer's return.
      EXPECT_FALSE(ready(watch));
      second = connect();
    } else {
      // The count is 1 before and after the replacement, so this wait does not prove that the new
      // connection took over. The close code seen by the first computer on the next line does.
      second = connect(kKey, 1);
      EXPECT_EQ(first->waitClosed(), std::optional<std::uint16_t>(1001));  // going away: replaced
    }
    const auto resent = second->next();
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->at("p"), "/state?since=9&wait=12");
    // A late reply on the old connection is not taken for the new one.
    first->reply(sent->at("id").as_int64(), R"({"old":true})");
    // The id is taken from the message that was sent again, not from the first one, so the test
    // does not assume that the node keeps the same id across connections.
    second->reply(resent->at("id").as_int64(), R"({"v":10})");
    EXPECT_EQ(watch.get().body, R"({"v":10})");
    // Both ends are closed and the node is seen to be empty before the next case. A leftover
    // connection would make the wait in `connect` succeed too early.
    second.reset();
    first.reset();
    ASSERT_TRUE(node.waitForComputers(0));
  }
}

TEST_F(RelayTest, MalformedMessagesFromTheComputerAreIgnoredAndTheLinkStays) {
  auto computer = connect();
  auto watch = httpAsync(node.port(), "GET", "/m/" + kKey + "/state");
  const auto request = computer->next();
  ASSERT_TRUE(request);
  const std::int64_t id = request->at("id").as_int64();
  // Some of these carry the id of the request that is really waiting, once without "b" and once
  // with a number in it. They must not complete that request, or the watch would get something
  // other than the good reply below.
  for (const std::string& message :
       std::vector<std::string>{std::string("not json"), std::string("[1,2]"), std::string(R"({"id":"x","b":"y"})"),
                                R"({"id":)" + std::to_string(id) + "}", std::string(R"({"b":"z"})"),
                                R"({"id":)" + std::to_string(id) + R"(,"b":7})", std::string(R"({"id":1.5,"b":"q"})"),
                                std::string(R"({"id":99999,"b":"nobody asked"})"), std::string(R"({"ping":1})")}) {
    computer->send(message);
  }
  computer->send(R"({"id":)" + std::to_string(id) + R"(,"b":"binary"})", /*binary=*/true);
  // Messages on one connection arrive in order. Once the watch has this answer, the node has been
  // through everything sent before it, and the counters below can be read without waiting.
  computer->reply(id, R"({"ok":true})");
  EXPECT_EQ(watch.get().body, R"({"ok":true})");
  EXPECT_EQ(node.computers(), 1u);
  EXPECT_EQ(node.metrics().malformedMessages, 7u);  // all but the ping, the unknown id and the binary one
}

TEST_F(RelayTest, TextThatIsNotUtf8ClosesTheComputerWithoutHoldingUpTheNode) {
  // A computer that sends a text frame of bytes that are not UTF-8, reads until the node has closed its side, and
  // keeps its own side open: the node closes it (1007) and goes on serving meanwhile.
  std::promise<std::string> closedByNode;
  std::promise<void> letGo;
  // The thread owns the receiving end of `letGo` and reports through `closedByNode`. These two
  // promises fix the order: the node closes first, the main thread probes it, and only then does
  // the computer's socket go away.
  auto computer = std::async(std::launch::async, [port = node.port(), &closedByNode, held = letGo.get_future()] {
    boost::asio::io_context io;
    // A plain socket gives the test control over each byte and over when its side closes.
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    boost::asio::write(socket,
                       boost::asio::buffer("GET /m/" + kKey +
                                           "/connect?tz=UTC HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                           "Sec-WebSocket-Version: 13\r\n\r\n"),
                       error);
    std::string received;
    // `read_until` may take in bytes beyond the blank line, and they stay in `received`. The later
    // read appends to the same string, so it holds the handshake answer followed by the node's
    // close frame.
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(received), "\r\n\r\n", error);
    const std::string payload = "ok \xC0\xAF";  // an overlong form
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    // 0x81 is a final text frame. The second byte is the mask bit plus the length, which fits
    // there because the payload is below 126: "ok " and two bytes make 5, giving 0x85.
    std::string frame = {'\x81', static_cast<char>(0x80 | payload.size())};
    frame.append(mask, 4);
    // WebSocket clients must mask what they send. The four mask bytes repeat, so the fifth payload
    // byte, 0xAF, is combined with mask[0], 0x11, and goes out as 0xBE.
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    boost::asio::write(socket, boost::asio::buffer(frame), error);
    boost::asio::read(socket, boost::asio::dynamic_buffer(received), error);  // until the node's end of data
    closedByNode.set_value(received);
    // The socket stays open until the main thread has tried the node. If the node waited for the
    // peer to close, it would be stuck in this window.
    held.wait();
  });
  auto received = closedByNode.get_future();
  ASSERT_EQ(received.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto live = httpAsync(node.port(), "GET", "/livez");
  const bool served = live.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before the assertion on `served`. Leaving the test destroys `computer`, and the
  // future from `std::async` waits for its thread, which in turn waits for this promise.
  letGo.set_value();
  ASSERT_TRUE(served) << "the node waited for the computer to close";
  EXPECT_EQ(live.get().status, 200u);
  const std::string bytes = received.get();
  EXPECT_EQ(bytes.rfind("HTTP/1.1 101", 0), 0u) << bytes;
  EXPECT_NE(bytes.find(std::string("\x88\x02\x03\xEF", 4)), std::string::npos);  // close, 1007
  EXPECT_TRUE(node.waitForComputers(0));
}

TEST_F(RelayTest, MessagesThatArriveTogetherOrInPiecesAreEachHandled) {
  auto computer = connect();
  auto watch = httpAsync(node.port(), "GET", "/m/" + kKey + "/project");
  const auto request = computer->next();
  ASSERT_TRUE(request);
  // Longer than the node's first read of a message and than one frame.
  const std::string body = R"({"tracks":[)" + std::string(3000, ' ') + "]}";
  const std::string reply = json::serialize(json::object{{"id", request->at("id")}, {"b", body}});
  // A keep-alive, the reply in three pieces with a control frame between them, and a keep-alive again, in one
  // write: the node reads them from the same segment.
  computer->sendFrames({{1, true, R"({"ping":1})"},
                        {1, false, reply.substr(0, 5)},
                        {9, true, "between the pieces"},
                        {0, false, reply.substr(5, 2000)},
                        {0, true, reply.substr(2005)},
                        {1, true, R"({"ping":1})"}});
  const HttpResult result = watch.get();
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, body);
  // The link carries the next request as before.
  auto next = httpAsync(node.port(), "GET", "/m/" + kKey + "/state");
  const auto again = computer->next();
  ASSERT_TRUE(again);
  computer->reply(again->at("id").as_int64(), R"({"v":9})");
  EXPECT_EQ(next.get().body, R"({"v":9})");
  // Neither the keep-alives nor a single fragment may be judged as a message of its own; a partial
  // reply parsed as JSON would have been counted here.
  EXPECT_EQ(node.metrics().malformedMessages, 0u);
}

TEST_F(RelayTest, AReplyThatArrivesInTwoReadsIsReadWhole) {
  auto computer = connect();
  // Within the frame's head, just after it (2 bytes and the mask), and within its payload.
  for (const std::size_t split : {2u, 6u, 10u}) {
    SCOPED_TRACE(split);
    auto watch = httpAsync(node.port(), "GET", "/m/" + kKey + "/state");
    const auto request = computer->next();
    ASSERT_TRUE(request);
    const std::string reply = json::serialize(json::object{{"id", request->at("id")}, {"b", R"({"v":3})"}});
    // A payload of 126 bytes or more needs a longer length field. The head would then no longer be
    // 2 bytes plus a 4-byte mask, and the split at 6 would miss the boundary it is meant to hit.
    // The split at 10 falls 4 bytes into the payload.
    ASSERT_LT(reply.size(), 126u);
    computer->sendFramesInTwo({{1, true, reply}}, split);
    const HttpResult result = watch.get();
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, R"({"v":3})");
  }
  // All three replies used one connection, and it is still known to the node at the end.
  EXPECT_EQ(node.computers(), 1u);
}

class SmallLimitsTest : public RelayTest {
 protected:
  // Static because it is called to build the argument for the base class, before any part of this
  // object exists.
  static Limits small() {
    Limits limits;
    limits.maxMessage = 1024;
    limits.maxOutstanding = 2;
    return limits;
  }
  SmallLimitsTest() : RelayTest(small()) {}
};

TEST_F(SmallLimitsTest, AnOversizedReplyClosesTheComputersConnectionAndIsNotAskedForAgain) {
  auto computer = connect();
  auto watch = httpAsync(node.port(), "GET", "/m/" + kKey + "/project");
  const auto request = computer->next();
  ASSERT_TRUE(request);
  // The 2000-byte body alone is past the 1024-byte message limit, whatever the envelope adds.
  computer->reply(request->at("id").as_int64(), std::string(2000, 'x'));
  EXPECT_EQ(computer->waitClosed(), std::optional<std::uint16_t>(1009));  // message too big
  // Asked again, it would be too large again: the watch is told at once.
  const HttpResult result = watch.get();
  EXPECT_EQ(result.status, 502u);
  EXPECT_EQ(result.body, R"({"error":"the computer's reply was too large"})");
  // A GET left waiting would be sent to a computer that reconnects. The empty queue shows that the
  // oversized reply ended the request for good.
  auto again = connect();
  EXPECT_EQ(again->unread(), 0u);
}

TEST_F(RelayTest, AfterADropOnlyRequestsThatAreSafeToRepeatAreSentAgain) {
  struct Case {
    std::string method, target;
    bool resent;
  };
  // A GET may be repeated, and so may a POST with a non-empty `rid`. The last case has the
  // parameter without a value, "rid=&d=1", which must be treated as having none.
  for (const Case& c : {Case{"GET", "/state?since=2&wait=12", true}, Case{"POST", "/jog?d=1&rid=r7", true},
                        Case{"POST", "/jog?d=1", false}, Case{"POST", "/jog?rid=&d=1", false}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto first = connect();
    auto watch = httpAsync(node.port(), c.method, "/m/" + kKey + c.target);
    // The command has to be delivered before the drop; only then is it uncertain whether the
    // computer ran it.
    ASSERT_TRUE(first->next());
    first->drop();
    ASSERT_TRUE(node.waitForComputers(0));
    auto second = connect();
    if (c.resent) {
      const auto resent = second->next();
      ASSERT_TRUE(resent);
      // The path is sent again with its `rid` unchanged, so the computer sees the same value both
      // times.
      EXPECT_EQ(text(resent->at("p")), c.target);
      second->reply(resent->at("id").as_int64(), "{}");
      EXPECT_EQ(watch.get().status, 200u);
    } else {
      const HttpResult result = watch.get();
      EXPECT_EQ(result.status, 502u);
      EXPECT_EQ(result.body, R"({"error":"the computer's connection dropped; the command may not have run"})");
      // The watch has been told that the command may not have run, so running it now for the new
      // connection would contradict that answer.
      EXPECT_EQ(second->unread(), 0u);
    }
    second.reset();
    first.reset();
    ASSERT_TRUE(node.waitForComputers(0));
  }
}

TEST_F(SmallLimitsTest, TooManyOutstandingRequestsAreRefused) {
  auto computer = connect();
  auto a = httpAsync(node.port(), "GET", "/m/" + kKey + "/state?since=1&wait=12");
  auto b = httpAsync(node.port(), "GET", "/m/" + kKey + "/state?since=1&wait=12");
  // Taking both requests off the computer's queue first guarantees that the node counts two as
  // outstanding when the third arrives. Without this the third could overtake one of them and be
  // accepted.
  const auto ra = computer->next();
  const auto rb = computer->next();
  ASSERT_TRUE(ra && rb);
  const HttpResult refused = http(node.port(), "GET", "/m/" + kKey + "/state");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"error":"too many requests waiting for this computer"})");
  // The two requests race to the computer: the first it saw may be either of them.
  computer->reply(ra->at("id").as_int64(), "{}");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until either watch has its answer, which shows that the node has finished one request.
  // Sending the next one earlier could find the limit of 2 still reached and get 429.
  while (a.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
         b.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  // One answered: room for one more.
  auto c = httpAsync(node.port(), "GET", "/m/" + kKey + "/state");
  const auto rc = computer->next();
  ASSERT_TRUE(rc);
  computer->reply(rc->at("id").as_int64(), "{}");
  // This request was outstanding the whole time, so `c` was accepted as the second of two, not
  // into an empty table.
  computer->reply(rb->at("id").as_int64(), "{}");
  EXPECT_EQ(c.get().status, 200u);
  EXPECT_EQ(a.get().status, 200u);
  EXPECT_EQ(b.get().status, 200u);
}

TEST_F(RelayTest, BadRequestsGetClearErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expectedStart;
    std::string expectedError;
  };
  const std::string longHeader = "X-Filler: " + std::string(10000, 'a') + "\r\n";
  const std::string bigBody = std::string(20000, ' ');
  // "Connection: close" lets `rawExchange` return once the answer is complete; it otherwise reads
  // until the server closes or 5 s pass. In the last case the JSON object has 25 bytes and two
  // trailing spaces fill the declared 27, so the key is what gets refused and not the length.
  const Case cases[] = {
      {"head too large", "GET /health HTTP/1.1\r\nHost: x\r\n" + longHeader + "\r\n", "HTTP/1.1 431",
       "request head too large"},
      {"body too large", "POST /code HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + bigBody, "HTTP/1.1 413",
       "request body too large"},
      {"no request line", "HELLO\r\n\r\n", "HTTP/1.1 400", "malformed request"},
      {"bad length", "POST /code HTTP/1.1\r\nContent-Length: many\r\n\r\n", "HTTP/1.1 400", "malformed request"},
      {"unknown route", "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", "not found"},
      {"code by GET", "GET /code HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405",
       "method not allowed"},
      {"code without JSON", "POST /code HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 400", "expected a JSON object"},
      {"code with a bad key",
       "POST /code HTTP/1.1\r\nHost: x\r\nContent-Length: 27\r\nConnection: "
       "close\r\n\r\n{\"key\":\"ab\",\"name\":\"Mac\"}  ",
       "HTTP/1.1 400", "expected a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = rawExchange(node.port(), c.bytes);
    // Only the start of the status line is compared, which leaves the reason phrase free.
    EXPECT_TRUE(reply.starts_with(c.expectedStart)) << reply.substr(0, 80);
    EXPECT_NE(reply.find(c.expectedError), std::string::npos) << reply;
  }
  // The node is still there.
  EXPECT_EQ(http(node.port(), "GET", "/health").status, 200u);
}

TEST_F(RelayTest, PairingCodeWorksOnceAndForTenMinutes) {
  auto computer = connect();
  auto makeCode = [&] {
    const HttpResult made = http(node.port(), "POST", "/code", R"({"key":")" + kKey + R"(","name":"Studio"})");
    EXPECT_EQ(made.status, 200u);
    const std::string code(made.json().at("code").as_string());
    EXPECT_EQ(code.size(), 6u);
    for (char ch : code) EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ").find(ch), std::string::npos) << code;
    return code;
  };
  // Pairing has to run in the background: the node first asks the computer and answers the watch
  // only when the computer has replied.
  auto pair = [&](const std::string& code) {
    return httpAsync(node.port(), "POST", "/pair", R"({"code":")" + code + R"(","watch":"Ann's \"Watch\" ⌚"})");
  };

  // Typed in lower case with a space, as "ABC DEF" is shown.
  const std::string code = makeCode();
  // "ABCDEF" becomes "abc def". The node has to undo both the case and the space before it looks
  // the code up.
  std::string typed = code.substr(0, 3) + " " + code.substr(3);
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto watch = pair(typed);
  const auto ask = computer->next();
  ASSERT_TRUE(ask);
  // The JSON name is decoded first and then percent-encoded as UTF-8 for the path: the apostrophe
  // becomes %27, the quotes %22, and the watch sign its three bytes E2 8C 9A. The code itself is
  // not passed to the computer.
  EXPECT_EQ(ask->at("p"), "/pairask?watch=Ann%27s%20%22Watch%22%20%E2%8C%9A");
  computer->reply(ask->at("id").as_int64(), R"({"ok":true,"key":")" + kKey + R"("})");
  const HttpResult paired = watch.get();
  EXPECT_EQ(paired.status, 200u);
  EXPECT_EQ(text(paired.json().at("key")), kKey);

  // Used twice: the second time it is no code.
  const HttpResult twice = pair(code).get();
  EXPECT_EQ(twice.status, 503u);
  EXPECT_EQ(twice.body, R"({"error":"computer not connected"})");

  // Expired: just inside ten minutes it works, just past them it does not.
  const std::string late = makeCode();
  const std::string inTime = makeCode();
  // Both codes were made at the same clock time, so they are now 9 min 59 s old.
  clock.advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  auto ok = pair(inTime);
  const auto ask2 = computer->next();
  ASSERT_TRUE(ask2);
  computer->reply(ask2->at("id").as_int64(), R"({"ok":false})");
  EXPECT_EQ(ok.get().body, R"({"ok":false})");
  // The age is now exactly ten minutes and the code is already refused, so the end of its life is
  // exclusive.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(pair(late).get().status, 503u);
  EXPECT_EQ(computer->unread(), 0u);
}

TEST_F(RelayTest, APairingCodeIsKeptWhileItsComputerIsAway) {
  const HttpResult made = http(node.port(), "POST", "/code", R"({"key":")" + kKey + R"(","name":"Studio"})");
  const std::string code(made.json().at("code").as_string());
  // Here the code is right but there is nobody to ask. The 503 must not use the code up, as the
  // second attempt with it shows.
  EXPECT_EQ(http(node.port(), "POST", "/pair", R"({"code":")" + code + R"("})").status, 503u);
  auto computer = connect();
  auto watch = httpAsync(node.port(), "POST", "/pair", R"({"code":")" + code + R"("})");
  const auto ask = computer->next();
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->at("p"), "/pairask");  // no watch name: the computer names it
  computer->reply(ask->at("id").as_int64(), R"({"ok":false})");
  // The computer said no, yet the status is 200: its reply is passed on as it is, and the refusal
  // is in the body.
  EXPECT_EQ(watch.get().status, 200u);
}

class BehindAProxyTest : public RelayTest {
 protected:
  BehindAProxyTest() : RelayTest({}, {*parseAddressRange("127.0.0.1/32")}) {}
};

TEST_F(BehindAProxyTest, AGuessingClientIsSlowedDownOthersAreNot) {
  auto computer = connect();
  const std::map<std::string, std::string> guesser{{"X-Forwarded-For", "203.0.113.7"}};
  const std::map<std::string, std::string> other{{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}};
  // Five wrong tries use up the allowance. "not a code" does not even have the shape of a code and
  // still counts as one of them.
  for (const std::string guess : {"AAAAAA", "BBBBBB", "not a code", "CCCCCC", "DDDDDD"})
    EXPECT_EQ(http(node.port(), "POST", "/pair", R"({"code":")" + guess + R"("})", guesser).status, 503u);
  const std::string code(
      http(node.port(), "POST", "/code", R"({"key":")" + kKey + R"("})").json().at("code").as_string());
  // Even the right code is refused while the guesser waits, and it is not used up.
  const HttpResult refused = http(node.port(), "POST", "/pair", R"({"code":")" + code + R"("})", guesser);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.headers.at("Retry-After"), "60");
  EXPECT_EQ(refused.body, R"({"error":"too many wrong codes, try again later"})");
  EXPECT_EQ(computer->unread(), 0u);
  // Another client (the last address the trusted proxy names) is not held up.
  EXPECT_EQ(http(node.port(), "POST", "/pair", R"({"code":"EEEEEE"})", other).status, 503u);
  // After the time named in Retry-After the same client may try again, and the code it was refused
  // with still works.
  clock.advance(std::chrono::seconds(60));
  auto watch = httpAsync(node.port(), "POST", "/pair", R"({"code":")" + code + R"("})", guesser);
  const auto ask = computer->next();
  ASSERT_TRUE(ask);
  computer->reply(ask->at("id").as_int64(), R"({"ok":false})");
  EXPECT_EQ(watch.get().status, 200u);
  EXPECT_EQ(node.metrics().guessesRefused, 1u);
}

// A guess through the proxy with the X-Forwarded-For lines given, each as a line of its own.
unsigned guessThrough(std::uint16_t port, const std::vector<std::string>& forwardedLines,
                      const std::string& code = "AAAAAA") {
  const std::string body = R"({"code":")" + code + R"("})";
  // The request is written by hand because `http` takes its headers in a map, which cannot hold
  // the same name twice.
  std::string head = "POST /pair HTTP/1.1\r\nHost: relay.test\r\n";
  for (const std::string& line : forwardedLines) head += "X-Forwarded-For: " + line + "\r\n";
  head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n";
  const std::string answer = rawExchange(port, head + body);
  // "HTTP/1.1 " is 9 characters long, so the status is the three digits from position 9. No answer
  // gives 0, which matches none of the expected statuses.
  return answer.starts_with("HTTP/1.1 ") ? static_cast<unsigned>(std::stoi(answer.substr(9, 3))) : 0u;
}

TEST_F(BehindAProxyTest, AForgedFirstForwardedForLineDoesNotResetTheCount) {
  // The client writes a line of its own; the proxy adds its own line with the address it saw.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(guessThrough(node.port(), {"198.51.100." + std::to_string(i), "203.0.113.7"}), 503u);
  EXPECT_EQ(guessThrough(node.port(), {"198.51.100.99", "203.0.113.7"}), 429u);
  EXPECT_EQ(guessThrough(node.port(), {"198.51.100.99, 203.0.113.7"}), 429u);  // the same, in one line
  EXPECT_EQ(guessThrough(node.port(), {"203.0.113.7", "203.0.113.8"}), 503u);  // the proxy names another client
}

TEST_F(BehindAProxyTest, AnIPv6ClientIsCountedAtItsSlash64Slash56AndSlash48Together) {
  struct Case {
    std::string client;
    unsigned status;
  };
  // The order of the cases matters. The counts add up on one node and the clock stands still, so
  // each 429 depends on the guesses before it.
  std::vector<Case> cases;
  // Ten /64s of one /56 may guess once each (the /56 allows 10); the eleventh is refused.
  for (int i = 0; i < 10; ++i) cases.push_back({"2001:db8:1:" + std::to_string(i) + "::1", 503u});
  // The fourth group "a" follows 0 to 9 and lies in the same /56. This /64 has made no guess yet,
  // so only the count of the /56 can refuse it.
  cases.push_back({"2001:db8:1:a::1", 429u});
  // Another /56 of the same /48 goes on until the /48 has had 20.
  for (int i = 0; i < 10; ++i) cases.push_back({"2001:db8:1:1" + std::to_string(i) + "0::1", 503u});
  // The groups 100 to 190 made ten guesses in a second /56, which brings the /48 to 20. The group
  // 200 opens a new /56, so the /48 alone refuses it. The guess refused earlier must not have
  // counted, or the /48 would have been full one guess sooner.
  cases.push_back({"2001:db8:1:200::1", 429u});
  // Another /48 is another client; one /64 of it has 5.
  for (int i = 0; i < 5; ++i) cases.push_back({"2001:db8:2::" + std::to_string(i + 1), 503u});
  // The addresses ::1 to ::5 share one /64 and use up its five guesses. Its /56 and /48 still have
  // room, so the /64 alone refuses this one.
  cases.push_back({"2001:db8:2::99", 429u});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(guessThrough(node.port(), {c.client}), c.status);
  }
}

class FewGuessesPerCodeTest : public RelayTest {
 protected:
  // The limits are built by a lambda called on the spot, since they are needed as a base class
  // argument. Loopback is trusted as a proxy so that the guesses can come from different
  // addresses.
  FewGuessesPerCodeTest()
      : RelayTest(
            [] {
              Limits limits;
              limits.wrongCodesPerCode = 3;
              return limits;
            }(),
            {*parseAddressRange("127.0.0.1/32")}) {}
};

TEST_F(FewGuessesPerCodeTest, ACodeDiesAfterASmallTotalOfWrongGuessesFromAnywhere) {
  auto computer = connect();
  auto makeCode = [&] {
    return std::string(
        http(node.port(), "POST", "/code", R"({"key":")" + kKey + R"("})").json().at("code").as_string());
  };
  const std::string code = makeCode();
  // Wrong codes from three addresses, each well within its own allowance.
  for (const std::string client : {"198.51.100.1", "198.51.100.2"})
    EXPECT_EQ(guessThrough(node.port(), {client}, "AAAAAA"), 503u);
  const std::string survivor = makeCode();  // made after two: it has three of its own to go
  EXPECT_EQ(guessThrough(node.port(), {"198.51.100.3"}, "AAAAAA"), 503u);
  // This is the right code from an address that has not guessed before, so no client limit is
  // involved. It fails because three wrong guesses were made since it was created.
  EXPECT_EQ(guessThrough(node.port(), {"198.51.100.4"}, code), 503u);
  EXPECT_EQ(computer->unread(), 0u);
  // Since it was made, this code has seen the third wrong guess and the try with the dead code,
  // two at most, which is below its limit of 3.
  auto watch = httpAsync(node.port(), "POST", "/pair", R"({"code":")" + survivor + R"("})");
  const auto ask = computer->next();
  ASSERT_TRUE(ask);
  computer->reply(ask->at("id").as_int64(), R"({"ok":false})");
  EXPECT_EQ(watch.get().status, 200u);
}

TEST_F(RelayTest, ForwardedForFromAnUntrustedPeerDoesNotGiveAGuesserANewAddress) {
  // Each request claims another client, but with no trusted proxy configured they all count at the
  // loopback address they come from.
  for (int i = 0; i < 5; ++i) {
    const std::map<std::string, std::string> forged{{"X-Forwarded-For", "203.0.113." + std::to_string(i)}};
    EXPECT_EQ(http(node.port(), "POST", "/pair", R"({"code":"AAAAAA"})", forged).status, 503u);
  }
  const std::map<std::string, std::string> forged{{"X-Forwarded-For", "198.51.100.1"}};
  EXPECT_EQ(http(node.port(), "POST", "/pair", R"({"code":"AAAAAA"})", forged).status, 429u);
}

TEST_F(RelayTest, AnnouncementsNameTheComputerUntilTheyGrowOld) {
  // A GET on the bare key, with no path after it, asks the node what it knows about the computer.
  // No computer connects in this test, so the later 200 rests on the announcement alone.
  EXPECT_EQ(http(node.port(), "GET", "/m/" + kKey).status, 503u);
  const HttpResult announced =
      http(node.port(), "POST", "/announce", R"({"key":")" + kKey + R"(","name":"Studio Mac","tz":"Europe/Berlin"})");
  EXPECT_EQ(announced.status, 200u);
  const HttpResult info = http(node.port(), "GET", "/m/" + kKey);
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(info.json().at("name"), "Studio Mac");
  EXPECT_EQ(info.json().at("tz"), "Europe/Berlin");
  clock.advance(std::chrono::minutes(16));
  EXPECT_EQ(http(node.port(), "GET", "/m/" + kKey).status, 503u);
}

// The relay serves the same page as the computer, with the same policy: the page may reach its own origin only.
TEST_F(RelayTest, ThePageIsServedFromTheSameFilesWithTheProgramsHeaders) {
  const web::Asset& index = *web::findAsset("index.html");
  const web::Asset& script = *web::findAsset("app.js");
  struct Case {
    const char* name;
    std::string method, target;
    std::map<std::string, std::string> headers;
    unsigned status;
    std::string body;
    std::string encoding;  // Content-Encoding, "" for none
  };
  // The compressed copy is sent only when the client accepts gzip, and a matching tag gives 304
  // with no body. The path with ".." is looked up as a name and not resolved, so it is simply
  // unknown.
  const Case cases[] = {
      {"index", "GET", "/app/", {}, 200, std::string(index.body), ""},
      {"a file, gzip", "GET", "/app/app.js", {{"Accept-Encoding", "gzip, br"}}, 200, std::string(script.gzip), "gzip"},
      {"revalidated", "GET", "/app/app.js", {{"If-None-Match", std::string(script.etag)}}, 304, "", ""},
      {"another tag", "GET", "/app/app.js", {{"If-None-Match", "\"old\""}}, 200, std::string(script.body), ""},
      {"HEAD", "HEAD", "/app/", {}, 200, "", ""},
      {"unknown file", "GET", "/app/../routes.cpp", {}, 404, "Not found\n", ""},
      {"no slash", "GET", "/app", {}, 301, "", ""},
      {"not a GET", "POST", "/app/", {}, 405, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult reply = http(node.port(), c.method, c.target, "", c.headers);
    // A missing header reads as an empty string, so the table can use "" for a header that must be
    // absent.
    const auto header = [&](const std::string& name) {
      const auto found = reply.headers.find(name);
      return found == reply.headers.end() ? std::string() : found->second;
    };
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
    // For a refused method only the status and the nosniff header are part of the check.
    if (c.status == 405) continue;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(header("Content-Security-Policy"), web::kSecurityPolicy);
    EXPECT_EQ(header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header("Content-Encoding"), c.encoding);
    // "no-cache" lets a browser keep the file but makes it ask again each time, which the tag
    // answers with a 304. The redirect and the 404 must not be kept at all.
    const bool file = c.status == 200 || c.status == 304;
    EXPECT_EQ(header("Cache-Control"), file ? "no-cache" : "no-store");
    EXPECT_EQ(header("Location"), c.status == 301 ? "/app/" : "");
  }
  EXPECT_EQ(http(node.port(), "GET", "/app/index.html").headers.at("Content-Type"), "text/html; charset=utf-8");
  // The rest of the service keeps its answers.
  EXPECT_EQ(http(node.port(), "GET", "/health").headers.at("Cache-Control"), "no-store");
}

TEST_F(RelayTest, HealthAndMetrics) {
  auto computer = connect();
  const HttpResult health = http(node.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.json().at("ok"), true);
  EXPECT_EQ(health.json().at("version"), KESTROVA_VERSION);
  EXPECT_EQ(health.json().at("computers"), 1);
  // A request for a computer that is not connected, made only to raise the error counter read
  // below.
  http(node.port(), "GET", "/m/" + kOtherKey + "/state");
  const HttpResult metrics = http(node.port(), "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200u);
  // The newlines on both sides make this match a whole line, so a value such as 10 or the same
  // name inside a longer line would not pass.
  EXPECT_NE(metrics.body.find("\nkestrova_relay_computers_connected 1\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("\nkestrova_relay_errors_absent_total 1\n"), std::string::npos) << metrics.body;
  // Nothing about a computer's key or its hash.
  EXPECT_EQ(metrics.body.find(kKey), std::string::npos);
  // The metrics are fetched without a key, so neither the key nor the channel name derived from it
  // may appear there.
  EXPECT_EQ(metrics.body.find(channelOf(kKey)), std::string::npos);
}

}  // namespace
}  // namespace kestrova::relay_service::test
