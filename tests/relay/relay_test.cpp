// The relay's logic on simulated time against an in-memory transport: the channel address, requests and replies
// matched by id, malformed messages, the back-off, stale sockets, the ping, announcements and POSTs.

#include "relay/relay.h"
#include "relay/fake_transport.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace kestrova {
namespace {

using test::FakeSocket;
using test::FakeTransport;

// 26 + 10 + 7 = 43 characters, the same length as the keys SharedKey::make() returns.
const std::string kKey = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

// Drives a Relay by hand: the tests raise socket events, advance the simulated loop and inspect
// what the relay sent, posted, routed or reported. Requests are parked in `routed` with their
// reply callbacks, so a test decides when, and in which order, they are answered.
class RelayLogic : public ::testing::Test {
 protected:
  struct Routed {
    std::string method;
    std::string target;
    Server::Reply reply;
  };

  // Replaces the relay SetUp() made when a test needs other settings. The relay owns the transport
  // and the fixture keeps a raw pointer for inspection, which is valid only as long as that relay
  // lives. Recorded requests, log lines and notices are not cleared.
  void make(const std::string& base = "https://relay.example.com", bool log = false, std::string key = kKey) {
    transport = new FakeTransport(loop);
    relay = std::make_unique<Relay>(
        loop,
        [this](std::string_view method, std::string_view target, Server::Reply reply) {
          routed.push_back({std::string(method), std::string(target), std::move(reply)});
        },
        Relay::Settings{base, "", log}, std::unique_ptr<RelayTransport>(transport), [key] { return key; });
    relay->timeZone = [] { return std::string("Europe/Berlin"); };
    relay->computerName = [] { return std::string("Studio"); };
    // A share of 1.0 gives the full back-off, so waits can be compared as exact numbers.
    relay->jitter = [] { return 1.0; };
    relay->log = [this](std::string_view line) { logLines.emplace_back(line); };
    relay->notice = [this](std::string_view line) { notices.emplace_back(line); };
  }
  void SetUp() override { make(); }

  // The newest socket, which changes after a reconnect. Tests that need the earlier one keep their
  // own pointer from sockets.back().
  FakeSocket& socket() { return *transport->sockets.back(); }
  void open() {
    socket().events.opened();
    loop.runReady();
  }
  void fail() {
    socket().events.failed();
    loop.runReady();
  }
  void message(const std::string& text) {
    socket().events.text(text);
    loop.runReady();
  }
  // Seconds from now until the relay opens its next socket (-1: not within a minute).
  double waitForNextSocket() {
    const std::size_t before = transport->sockets.size();
    for (int step = 1; step <= 60 * 8; ++step) {
      // An eighth of a second is exact in binary, so results can be compared with ==: a wait of 1
      // s is found at step 8, and 8 * 0.125 is exactly 1. Waits between steps come out rounded up
      // to the next eighth.
      loop.advance(0.125);
      if (transport->sockets.size() > before) return step * 0.125;
    }
    return -1;
  }
  static boost::json::object json(const std::string& text) { return boost::json::parse(text).as_object(); }

  SimLoop loop;
  FakeTransport* transport = nullptr;
  std::unique_ptr<Relay> relay;
  std::vector<Routed> routed;
  std::vector<std::string> logLines;
  std::vector<std::string> notices;
};

TEST_F(RelayLogic, WithoutABaseNothingHappens) {
  make("");
  relay->start();
  // Long enough to pass the five-minute announcement and the longest back-off, so a timer started
  // by mistake would show.
  loop.advance(400);
  EXPECT_TRUE(transport->sockets.empty());
  EXPECT_TRUE(transport->posts.empty());
  EXPECT_FALSE(relay->address());
  EXPECT_EQ(relay->state(), Relay::State::off);
  EXPECT_EQ(relay->summary(), "relay off");
  EXPECT_TRUE(notices.empty());
}

TEST_F(RelayLogic, ARefusedBaseSaysSoOnceWithoutTheKeyAndStaysOff) {
  make("http://relay.example.com");
  relay->start();
  // The second start() shows that the refusal is not reported again.
  relay->start();
  loop.advance(60);
  EXPECT_TRUE(transport->sockets.empty());
  EXPECT_TRUE(transport->posts.empty());
  EXPECT_EQ(relay->state(), Relay::State::off);
  EXPECT_FALSE(relay->address());
  EXPECT_EQ(relay->summary(), "relay refused");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("http://relay.example.com"), std::string::npos);
  EXPECT_EQ(notices[0].find(kKey), std::string::npos);
}

TEST_F(RelayLogic, ATransportThatCannotWorkRefusesTheRelay) {
  // The fixture's relay still owns the transport made in SetUp(); this one belongs to `refused`.
  // The empty router is never called, because no socket is opened.
  transport = new FakeTransport(loop);
  transport->problemText = "the CA file /nowhere named in KESTROVA_RELAY_CA cannot be read";
  Relay refused(loop, {}, Relay::Settings{"https://relay.example.com", "/nowhere", false},
                std::unique_ptr<RelayTransport>(transport), [] { return kKey; });
  std::vector<std::string> lines;
  refused.notice = [&](std::string_view line) { lines.emplace_back(line); };
  refused.start();
  EXPECT_EQ(refused.state(), Relay::State::off);
  EXPECT_TRUE(transport->sockets.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("/nowhere"), std::string::npos);
}

// Counts announcements step by step: 1 at start, 2 once the socket opens, 3 after 12 * 25 = 300
// seconds, and 4 when a new socket opens after a failure.
TEST_F(RelayLogic, OpensTheChannelAndAnnouncesAtStartOnEveryOpenAndEveryFiveMinutes) {
  relay->start();
  ASSERT_EQ(transport->sockets.size(), 1u);
  // The https base becomes wss for the socket, and the slash in the time zone is left as it is.
  EXPECT_EQ(socket().url, "wss://relay.example.com/m/" + kKey + "/connect?tz=Europe/Berlin");
  EXPECT_EQ(relay->address(), "https://relay.example.com/m/" + kKey);
  EXPECT_EQ(relay->state(), Relay::State::goingOnline);

  auto announcements = transport->postsTo("/announce");
  ASSERT_EQ(announcements.size(), 1u);
  EXPECT_EQ(announcements[0]->url, "https://relay.example.com/announce");
  // Both sides are parsed, so the order of the members does not matter.
  EXPECT_EQ(json(announcements[0]->body), json(R"({"key":")" + kKey + R"(","name":"Studio","tz":"Europe/Berlin"})"));

  open();
  EXPECT_TRUE(relay->connected);
  EXPECT_EQ(relay->state(), Relay::State::online);
  EXPECT_EQ(transport->postsTo("/announce").size(), 2u);

  for (int i = 0; i < 12; ++i) {  // five minutes of a live link: the relay answers each ping
    loop.advance(25);
    // Without these answers the link would count as silent and be dropped after 60 seconds, which
    // would add a socket and an extra announcement.
    socket().events.pong();
    loop.runReady();
  }
  EXPECT_EQ(transport->sockets.size(), 1u);
  EXPECT_EQ(transport->postsTo("/announce").size(), 3u);
  fail();
  loop.advance(1);
  open();
  EXPECT_EQ(transport->postsTo("/announce").size(), 4u);
}

TEST_F(RelayLogic, RequestsGoThroughTheRouterAndRepliesCarryTheirId) {
  struct Case {
    const char* message;
    const char* method;
    const char* target;
  };
  // A missing "m", or one that is not text, means GET, and unknown members are ignored. The last
  // id is 2^64 - 1, too large for a signed 64-bit integer, and must still come back unchanged.
  const Case cases[] = {
      {R"({"id":5,"p":"/state"})", "GET", "/state"},
      {R"({"id":6,"p":"/jog?d=1","m":"POST"})", "POST", "/jog?d=1"},
      {R"({"id":7,"p":"/state","m":7,"extra":true})", "GET", "/state"},
      {R"({"id":18446744073709551615,"p":"/x"})", "GET", "/x"},
  };
  relay->start();
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    routed.clear();
    socket().sent.clear();
    message(c.message);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].method, c.method);
    EXPECT_EQ(routed[0].target, c.target);
    routed[0].reply(R"({"v":3})");
    ASSERT_EQ(socket().sent.size(), 1u);
    const auto reply = json(socket().sent[0]);
    EXPECT_EQ(reply.at("id"), json(c.message).at("id"));
    // The body travels as a JSON string, not as a nested object, even when it is JSON itself.
    EXPECT_EQ(reply.at("b"), R"({"v":3})");
    EXPECT_EQ(reply.size(), 2u);
  }
}

TEST_F(RelayLogic, MalformedMessagesGetNoReplyAndKeepTheLink) {
  // Covers text that is not JSON, JSON that is not an object, ids that are missing or not
  // integers, paths that are missing or not text, a cut-off object and an empty message.
  const char* cases[] = {
      "not json",
      "[1,2]",
      R"("text")",
      R"({"p":"/state"})",
      R"({"id":"5","p":"/state"})",
      R"({"id":5.5,"p":"/state"})",
      R"({"id":null,"p":"/state"})",
      R"({"id":5})",
      R"({"id":5,"p":7})",
      "{\"id\":5,\"p\":\"/state\"",
      "",
  };
  // The opened event is never raised here, so `connected` at the end can only come from the
  // messages.
  relay->start();
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    message(text);
  }
  socket().events.data();
  loop.runReady();
  EXPECT_TRUE(routed.empty());
  EXPECT_TRUE(socket().sent.empty());
  EXPECT_EQ(socket().cancels, 0);
  EXPECT_EQ(transport->sockets.size(), 1u);
  EXPECT_TRUE(relay->connected);  // any message counts as hearing from the relay
}

// Three requests are outstanding together and finish as 2, 3, 1. The replies leave in that order,
// so a long wait on the first does not hold back the others.
TEST_F(RelayLogic, OutstandingRequestsAreAnsweredInWhateverOrderTheyFinish) {
  relay->start();
  open();
  message(R"({"id":1,"p":"/state?since=4&wait=12"})");
  message(R"({"id":2,"p":"/do?c=play","m":"POST"})");
  message(R"({"id":3,"p":"/project"})");
  ASSERT_EQ(routed.size(), 3u);
  routed[1].reply("two");
  routed[2].reply("three");
  loop.advance(12);
  routed[0].reply("one");
  std::vector<std::pair<std::int64_t, std::string>> replies;
  for (const auto& text : socket().sent) {
    const auto reply = json(text);
    replies.emplace_back(reply.at("id").as_int64(), std::string(reply.at("b").as_string()));
  }
  EXPECT_EQ(replies, (std::vector<std::pair<std::int64_t, std::string>>{{2, "two"}, {3, "three"}, {1, "one"}}));
}

TEST_F(RelayLogic, AReplyBodyThatIsNotUtf8IsSentWithReplacementCharacters) {
  relay->start();
  message(R"({"id":1,"p":"/state"})");
  // The byte 0xFF never occurs in UTF-8 and becomes U+FFFD, which is EF BF BD. The literal is
  // split because "b" would otherwise be read as part of the hex escape.
  routed[0].reply(
      "a\xff"
      "b");
  EXPECT_EQ(json(socket().sent.at(0)).at("b"),
            "a\xEF\xBF\xBD"
            "b");
}

// These sockets fail without opening, so nothing resets the back-off between failures: 1, 2, 4, 8,
// 16, and then 30 because 32 is over the limit. An opened socket, or a message on one that never
// reported opening, brings the next wait back to 1.
TEST_F(RelayLogic, BackOffDoublesUpToThirtySecondsAndResetsOnOpenOrMessage) {
  relay->start();
  open();
  std::vector<double> waits;
  for (int i = 0; i < 8; ++i) {
    fail();
    waits.push_back(waitForNextSocket());
  }
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(relay->retry, 30);

  open();
  fail();
  EXPECT_EQ(waitForNextSocket(), 1);
  fail();
  EXPECT_EQ(waitForNextSocket(), 2);
  message(R"({"ping":1})");  // any message, even one that is not a request
  fail();
  EXPECT_EQ(waitForNextSocket(), 1);
}

TEST_F(RelayLogic, EachWaitIsItsShareOfTheBackOffNeverLessThanHalf) {
  relay->start();
  open();
  const std::vector<double> shares{0.5, 0.75, 1.0, 0.0, 2.0};
  std::size_t next = 0;
  // at() throws past the fifth share, so the test also fails if the relay draws more than one
  // share per wait.
  relay->jitter = [&] { return shares.at(next++); };
  std::vector<double> waits;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    fail();
    waits.push_back(waitForNextSocket());
  }
  // A share out of range is held to it; the back-off itself still doubles.
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1.5, 4, 4, 16}));
  EXPECT_EQ(relay->retry, 30);
}

TEST_F(RelayLogic, ALostSocketIsCancelledAndNothingReconnectsEarly) {
  relay->start();
  open();
  auto first = transport->sockets.back();
  fail();
  EXPECT_FALSE(relay->connected);
  // No socket is held while the relay waits. The next one appears at 1 s, not at 0.99 s.
  EXPECT_FALSE(relay->hasTask());
  EXPECT_EQ(first->cancels, 1);
  EXPECT_EQ(relay->state(), Relay::State::goingOnline);
  loop.advance(0.99);
  EXPECT_EQ(transport->sockets.size(), 1u);
  loop.advance(0.01);
  EXPECT_EQ(transport->sockets.size(), 2u);
}

// A stale opened event must not mark the link connected, a stale request must not be routed, and a
// stale failure must not cancel the current socket. The late reply goes to the socket its request
// came from, because its id means nothing on the new one.
TEST_F(RelayLogic, EventsOfAReplacedSocketAreIgnoredAndItsRepliesStayOnIt) {
  relay->start();
  open();
  auto old = transport->sockets.back();
  message(R"({"id":1,"p":"/state?since=3&wait=12"})");
  fail();
  loop.advance(1);
  auto current = transport->sockets.back();
  ASSERT_NE(old, current);

  old->events.opened();
  old->events.text(R"({"id":2,"p":"/state"})");
  old->events.failed();
  loop.runReady();
  EXPECT_FALSE(relay->connected);
  EXPECT_EQ(routed.size(), 1u);
  EXPECT_EQ(current->cancels, 0);
  EXPECT_TRUE(relay->hasTask());

  routed[0].reply("late");
  EXPECT_EQ(old->sent.size(), 1u);
  EXPECT_TRUE(current->sent.empty());
}

TEST_F(RelayLogic, PingsEveryTwentyFiveSecondsWhileThereIsASocket) {
  relay->start();
  open();
  loop.advance(24.9);
  EXPECT_TRUE(socket().sent.empty());
  loop.advance(0.1);
  // This is a text message the relay sends on a timer. It is separate from the pings counted in
  // socket().pings, which go out when the link has been silent.
  EXPECT_EQ(socket().sent, std::vector<std::string>{R"({"ping":1})"});
  loop.advance(25);
  EXPECT_EQ(socket().sent.size(), 2u);

  // Waiting (no socket) at the ping: nothing to ping, nothing dropped.
  relay->retry = 30;
  // With the back-off set to 30, the wait outlasts the 25 seconds to the next ping, so that ping
  // falls due while there is no socket.
  fail();
  loop.advance(25);
  EXPECT_EQ(transport->sockets.size(), 1u);
  EXPECT_FALSE(relay->hasTask());
}

TEST_F(RelayLogic, APingThatFailsDropsTheLinkAndReconnects) {
  relay->start();
  open();
  // The ping at 25 s is the first thing sent on this socket, so its failure is what drops the
  // link. The wait is 1 because opening had reset the back-off.
  socket().failSends = true;
  loop.advance(25);
  EXPECT_FALSE(relay->connected);
  EXPECT_EQ(transport->sockets.back()->cancels, 1);
  EXPECT_EQ(waitForNextSocket(), 1);
}

TEST_F(RelayLogic, APingFailureReportedAfterItsSocketWasReplacedLeavesTheNewOneAlone) {
  relay->start();
  open();
  auto old = transport->sockets.back();
  // Keeps the ping's result back until completeSends(), so that the failure can arrive after the
  // socket has been replaced.
  old->holdSends = true;
  loop.advance(25);
  ASSERT_EQ(old->held.size(), 1u);
  fail();
  loop.advance(1);
  ASSERT_EQ(transport->sockets.size(), 2u);
  old->completeSends(false);
  EXPECT_TRUE(relay->hasTask());
  EXPECT_EQ(transport->sockets.back()->cancels, 0);
  // -1 means no further socket within a minute: the old ping's failure started no reconnect.
  EXPECT_EQ(waitForNextSocket(), -1);
}

TEST_F(RelayLogic, LogLineOnlyWhenAskedAndExactlyAsWritten) {
  make("https://relay.example.com", true);
  relay->start();
  message(R"({"id":1,"p":"/state?since=7&wait=12"})");
  // 4.9 ms is logged as 4, so the time is cut to whole milliseconds, not rounded.
  loop.advance(0.0049);
  routed[0].reply("{}");
  EXPECT_EQ(logLines, std::vector<std::string>{"relay /state?since=7&wait=12 handled in 4 ms"});

  logLines.clear();
  make("https://relay.example.com", false);
  relay->start();
  message(R"({"id":1,"p":"/state"})");
  // `routed` still holds the request sent to the first relay, so the new one is at the back.
  routed.back().reply("{}");
  EXPECT_TRUE(logLines.empty());
}

// The path holds an escape character, a newline, a backslash and an é. They are logged as \x1b,
// \x0a, \x5c and the two UTF-8 bytes \xc3\xa9, so the entry stays on one line and its text cannot
// pass for a second entry.
TEST_F(RelayLogic, LoggedTargetsAreEscaped) {
  make("https://relay.example.com", true);
  relay->start();
  message(R"({"id":1,"p":"/state?x=\u001b[2J\nrelay /forged handled in 1 ms\\é"})");
  routed[0].reply("{}");
  EXPECT_EQ(logLines, std::vector<std::string>{
                          "relay /state?x=\\x1b[2J\\x0arelay /forged handled in 1 ms\\x5c\\xc3\\xa9 handled in 0 ms"});
}

// Time since opening runs 29, 34, 59, 60 seconds. The text ping the relay sends at 25 s does not
// count as hearing from the other side, or the link would last beyond 60.
TEST_F(RelayLogic, ASilentLinkIsPingedAndThenDropped) {
  relay->start();
  open();
  loop.advance(29);
  EXPECT_EQ(socket().pings, 0);
  loop.advance(5);
  EXPECT_EQ(socket().pings, 1);  // 30 s without a word
  EXPECT_TRUE(relay->connected);
  loop.advance(25);
  EXPECT_TRUE(relay->connected);
  loop.advance(1);  // 60 s: the path is dead
  EXPECT_FALSE(relay->connected);
  EXPECT_EQ(socket().cancels, 1);
  EXPECT_EQ(waitForNextSocket(), 1);
}

TEST_F(RelayLogic, AnAnsweredPingOrAnyMessageKeepsTheLink) {
  relay->start();
  open();
  loop.advance(30);
  ASSERT_EQ(socket().pings, 1);
  socket().events.pong();
  loop.runReady();
  // Reaches 85 s, which is 55 s after the pong: past the 30 s that bring a ping but short of the
  // 60 s that drop the link. The message then starts the count again, so the third ping comes
  // before 140 s.
  loop.advance(55);  // the pong counts as hearing from the relay
  EXPECT_EQ(socket().pings, 2);
  message(R"({"ping":1})");
  loop.advance(55);
  EXPECT_EQ(socket().pings, 3);
  EXPECT_TRUE(relay->connected);
  EXPECT_EQ(transport->sockets.size(), 1u);
}

// The refused request has id maxRunning + 1 = 65, so the limit is 64. It is answered at once with
// an error and never reaches the router. One reply frees a place, and request 66 is routed.
TEST_F(RelayLogic, RequestsRunningAtOnceAreCapped) {
  relay->start();
  open();
  for (int id = 1; id <= Relay::maxRunning + 1; ++id)
    message(R"({"id":)" + std::to_string(id) + R"(,"p":"/state?since=1&wait=12"})");
  EXPECT_EQ(routed.size(), static_cast<std::size_t>(Relay::maxRunning));
  ASSERT_FALSE(socket().sent.empty());
  EXPECT_EQ(json(socket().sent.back()), json(R"({"id":65,"b":"{\"error\":\"too many requests at once\"}"})"));
  routed[0].reply("{}");
  message(R"({"id":66,"p":"/state"})");
  EXPECT_EQ(routed.size(), static_cast<std::size_t>(Relay::maxRunning) + 1);
}

TEST_F(RelayLogic, AnOlderKeyTheRelayCannotCarrySaysSoOnceAndStaysOff) {
  // The base is acceptable here; the key is not, with a slash, a plus, an equals sign and spaces
  // that do not fit a path segment as they stand.
  make("https://relay.example.com", false, "an/older+key=from the defaults of a previous version");
  relay->start();
  loop.advance(400);
  EXPECT_TRUE(transport->sockets.empty());
  EXPECT_TRUE(transport->posts.empty());
  EXPECT_EQ(relay->state(), Relay::State::off);
  EXPECT_EQ(relay->summary(), "relay refused");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("cannot carry"), std::string::npos) << notices[0];
  EXPECT_EQ(notices[0].find("older+key"), std::string::npos) << notices[0];  // the key is never printed
}

// An empty value still turns logging on; only removing the variable turns it off. The variable
// belongs to the whole process, so the test leaves it unset for the others.
TEST_F(RelayLogic, LogSettingIsPresenceEvenWhenEmpty) {
  ::setenv("KESTROVA_RELAY_LOG", "", 1);
  EXPECT_TRUE(Relay::Settings::fromEnvironment().log);
  ::unsetenv("KESTROVA_RELAY_LOG");
  EXPECT_FALSE(Relay::Settings::fromEnvironment().log);
}

// The relay is never started here, so asking for a code does not depend on the channel. A code is
// passed on only from a JSON object whose "code" is text; other answers, and no answer, give
// nullopt.
TEST_F(RelayLogic, PairingCodeAnswers) {
  struct Case {
    std::optional<std::string> response;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {R"({"code":"AB12CD"})", "AB12CD"}, {R"({"other":"x"})", std::nullopt},         {R"({"code":12})", std::nullopt},
      {R"(["AB12CD"])", std::nullopt},    {"<html>bad gateway</html>", std::nullopt}, {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.value_or("(no response)"));
    std::vector<std::optional<std::string>> codes;
    relay->pairingCode([&](std::optional<std::string> code) { codes.push_back(code); });
    auto call = transport->posts.back();
    EXPECT_EQ(call->url, "https://relay.example.com/code");
    EXPECT_EQ(json(call->body), json(R"({"key":")" + kKey + R"(","name":"Studio"})"));
    transport->answer(*call, c.response);
    EXPECT_EQ(codes, std::vector<std::optional<std::string>>{c.code});
  }
}

TEST_F(RelayLogic, APostWithoutAnAnswerEndsAfterTenSecondsOnce) {
  std::vector<std::optional<std::string>> codes;
  relay->pairingCode([&](std::optional<std::string> code) { codes.push_back(code); });
  auto call = transport->posts.back();
  loop.advance(9.9);
  EXPECT_TRUE(codes.empty());
  loop.advance(0.1);
  EXPECT_EQ(codes, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(call->cancelled);
  // An answer after the time limit is ignored, so the callback runs once per request.
  transport->answer(*call, R"({"code":"late"})");
  EXPECT_EQ(codes.size(), 1u);
}

TEST_F(RelayLogic, WithoutARelayAPairingCodeIsAbsent) {
  make("");
  std::vector<std::optional<std::string>> codes;
  relay->pairingCode([&](std::optional<std::string> code) { codes.push_back(code); });
  // The callback is still owed when there is no relay to ask, and running the loop delivers it if
  // it was queued.
  loop.runReady();
  EXPECT_EQ(codes, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_TRUE(transport->posts.empty());
}

TEST_F(RelayLogic, LateRepliesAndEventsAfterTheRelayIsGoneDoNothing) {
  relay->start();
  open();
  message(R"({"id":1,"p":"/state?since=3&wait=12"})");
  // Resetting the relay destroys the transport as well, so from there on the test may use only
  // this socket pointer and not `transport`.
  auto kept = transport->sockets.back();
  auto reply = routed[0].reply;
  relay.reset();
  EXPECT_EQ(kept->cancels, 1);
  reply("late");
  kept->events.failed();
  // Runs out the timers the relay may have left behind; one that still reached for the destroyed
  // relay would act here.
  loop.advance(400);
  EXPECT_TRUE(kept->sent.empty());
}

TEST(RelayNewKey, LeavesTheOldChannelAndOpensAndAnnouncesTheNewKeys) {
  SimLoop loop;
  auto* transport = new FakeTransport(loop);
  std::string key = kKey;
  Relay relay(
      loop, [](std::string_view, std::string_view, Server::Reply reply) { reply("{}"); },
      Relay::Settings{"https://relay.example.com", "", false}, std::unique_ptr<RelayTransport>(transport),
      [&key] { return key; });
  relay.timeZone = [] { return std::string("Europe/Berlin"); };
  relay.computerName = [] { return std::string("Studio"); };
  relay.start();
  transport->sockets.back()->events.opened();
  loop.runReady();
  ASSERT_EQ(relay.state(), Relay::State::online);

  // The key has to change before keyChanged(), which leads the relay to build the new address from
  // it.
  key = std::string(43, 'n');
  relay.keyChanged();
  ASSERT_EQ(transport->sockets.size(), 2u);
  EXPECT_EQ(transport->sockets[0]->cancels, 1);
  EXPECT_EQ(transport->sockets[1]->url, "wss://relay.example.com/m/" + key + "/connect?tz=Europe/Berlin");
  EXPECT_EQ(relay.address(), "https://relay.example.com/m/" + key);
  EXPECT_NE(transport->postsTo("/announce").back()->body.find(key), std::string::npos);
  // The old socket's late events are stale: they neither reconnect nor mark the link online.
  transport->sockets[0]->events.failed();
  // Twice the first back-off, so a reconnect started by the stale failure would have happened by
  // now.
  loop.advance(Relay::firstRetry * 2);
  EXPECT_EQ(transport->sockets.size(), 2u);
  EXPECT_EQ(relay.state(), Relay::State::goingOnline);
}

}  // namespace
}  // namespace kestrova
