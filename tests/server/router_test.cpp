/*
 * Checks how request targets become commands, then calls the server's router directly, without
 * sockets, to see what it answers and when. The first test is a plain table over parseTarget and
 * commandFor. The others run on a ServerWorld, where ask() keeps the number of calls, the body and
 * the simulated time of an answer. A parked request shows zero calls until the test advances the
 * loop, so the order of ask and advance matters. Tests whose commands must reach the simulated DAW
 * call bringOnline() first.
 */
#include "server/route_commands.h"

#include "server_fixture.h"

#include <gtest/gtest.h>

namespace kestrova::testing_server {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct CommandCase {
  const char* target;
  // nullopt means that the target makes no command, which is not the same as a command with an
  // empty value: "/do?c=" gives Run{""}, while "/do" gives nothing.
  std::optional<Command> expected;
};

TEST(RouteCommands, TargetsBecomeOperations) {
  namespace k = command;
  // The first of two equal parameters wins, so d=1&d=2 jogs by 1. Whole-number fields refuse 1.5
  // but take "+1", and an n that is too large becomes 2147483647. `on` stays unset when absent and
  // is false for "0", "true" and a bare "on". unity=1 and centre=1 win over d. Raw bytes are split
  // at spaces and unusable pieces are dropped: "B0 zz 100 7f" leaves B0 and 7F. Paths must match
  // exactly, including case and a trailing slash.
  const CommandCase cases[] = {
      {"/do?c=play", k::Run{"play"}},
      {"/do?c=", k::Run{""}},
      {"/do", std::nullopt},
      {"/jog?d=3", k::Jog{3}},
      {"/jog?d=-2", k::Jog{-2}},
      {"/jog?d=1&d=2", k::Jog{1}},
      {"/jog?d=1.5", std::nullopt},
      {"/jog?d=", std::nullopt},
      {"/locate?bar=17", k::Locate{17}},
      {"/locate?bar=x", std::nullopt},
      {"/track?n=3&a=mute", k::Track{3, "mute", std::nullopt}},
      {"/track?n=3&a=mute&on=1", k::Track{3, "mute", true}},
      {"/track?n=3&a=mute&on=0", k::Track{3, "mute", false}},
      {"/track?n=3&a=mute&on=true", k::Track{3, "mute", false}},
      {"/track?n=3&a=mute&on", k::Track{3, "mute", false}},
      {"/track?n=99999999999&a=solo", k::Track{2147483647, "solo", std::nullopt}},
      {"/track?a=mute", std::nullopt},
      {"/track?n=3", std::nullopt},
      {"/view?first=4&last=9", k::View{4, 9}},
      {"/view?first=4", std::nullopt},
      {"/fader?unity=1&d=5", k::FaderToUnity{}},
      {"/fader?d=-0.5", k::FaderBy{-0.5}},
      {"/fader?unity=0&d=2e-1", k::FaderBy{0.2}},
      {"/fader?d=abc", std::nullopt},
      {"/fader", std::nullopt},
      {"/pan?centre=1&d=4", k::PanToCentre{}},
      {"/pan?centre=0&d=2", k::PanBy{2}},
      {"/pan?d=0.5", std::nullopt},
      {"/auto?m=touch", k::Automation{"touch"}},
      {"/tempo?d=-1", k::Tempo{-1}},
      {"/tempo?d=%2B1", k::Tempo{1}},
      {"/raw?hex=B0%2010%2041", k::Raw{Bytes{0xB0, 0x10, 0x41}}},
      {"/raw?hex=B0%20zz%20100%207f", k::Raw{Bytes{0xB0, 0x7F}}},
      {"/raw", k::Raw{Bytes{}}},
      {"/state", std::nullopt},
      {"/DO?c=play", std::nullopt},
      {"/do/?c=play", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(commandFor(parseTarget(c.target)), c.expected) << c.target;
}

// GoogleTest builds a new fixture for each test, so the clock, the versions and the remembered
// request ids start over. Checks such as version 1 before any check depend on that.
class Routes : public ::testing::Test, public ServerWorld {};

TEST_F(Routes, StateWithoutSinceAnswersAtOnceWithTheCheckedVersion) {
  const auto answer = ask("GET", "/state");
  ASSERT_EQ(answer->calls, 1);
  const auto doc = json(answer->body);
  EXPECT_EQ(doc.at("v").as_int64(), 2);  // the first check always moves from the empty signature
  EXPECT_EQ(server.version, 2);
  EXPECT_EQ(doc.at("ip").as_string(), "192.168.1.20");
  // The version is 2 here, and a request parks on an equal `since`. 1, 3 and the unreadable x all
  // differ from it, so they are answered at once and leave no waiter behind.
  EXPECT_EQ(ask("GET", "/state?since=1")->calls, 1);  // older
  EXPECT_EQ(ask("GET", "/state?since=3")->calls, 1);  // newer
  EXPECT_EQ(ask("GET", "/state?since=x")->calls, 1);
  EXPECT_TRUE(server.waiters.empty());
}

TEST_F(Routes, ParkedStateWaitIsClamped) {
  // Uses up the version change that the first check makes. Without it, the first case below would
  // wait on a version that the next check replaces, and it would be answered early.
  ask("GET", "/state");
  struct Case {
    const char* query;
    double answeredBy;  // first tick after the clamped wait
  };
  // Answers fall on multiples of 0.04 s, at the first one past the wait: 2 s ends at 2.04. A wait
  // of 30, an unreadable one and a missing one all end at the upper limit, while 0.1 and -5 are
  // raised to the lower one. levels=1 shortens even wait=30 to 0.16, but levels=true does not
  // count as asking for levels.
  for (const Case c : {Case{"&wait=30", 12.04}, Case{"&wait=0.1", 0.52}, Case{"&wait=abc", 12.04}, Case{"", 12.04},
                       Case{"&wait=2", 2.04}, Case{"&levels=1&wait=30", 0.16}, Case{"&levels=true&wait=1", 1.04},
                       Case{"&wait=-5", 0.52}}) {
    const double start = loop.now();
    const auto answer = ask("GET", "/state?since=" + std::to_string(server.version) + c.query);
    EXPECT_EQ(answer->calls, 0) << c.query;
    // Stops just over one tick early. For 2.04 that is 1.999, where the answer must still be
    // missing; the next step reaches 2.04, with 1e-9 added so that rounding cannot leave the clock
    // just short of the tick.
    loop.advance(c.answeredBy - 0.041);
    EXPECT_EQ(answer->calls, 0) << c.query;
    loop.advance(0.041 + 1e-9);
    EXPECT_EQ(answer->calls, 1) << c.query;
    EXPECT_NEAR(answer->at - start, c.answeredBy, 0.041) << c.query;
    EXPECT_EQ(json(answer->body).at("v").as_int64(), server.version) << c.query;
    loop.advance(1);
  }
}

TEST_F(Routes, CommandsArePostOnlyAndRepeatsOfARequestIdAreDropped) {
  bringOnline();
  const auto rawSent = [&] {
    int count = 0;
    // Compares whole messages, so whatever else the DAW received, such as traffic from going
    // online, does not change the count.
    for (const auto& message : daw.received) count += message == Bytes{0xB0, 0x10, 0x41};
    return count;
  };
  ask("GET", "/raw?hex=B0%2010%2041");
  loop.advance(0.1);
  EXPECT_EQ(rawSent(), 0);
  ask("POST", "/raw?hex=B0%2010%2041&rid=r1");
  ask("POST", "/raw?hex=B0%2010%2041&rid=r1");
  ask("post", "/raw?hex=B0%2010%2041&rid=r1");  // not a POST: nothing done, and nothing remembered
  loop.advance(0.1);
  EXPECT_EQ(rawSent(), 1);
  // A dropped repeat still gets the state as its answer, so a client that sends a request again is
  // not left waiting.
  const auto repeated = ask("POST", "/raw?hex=B0%2010%2041&rid=r1");
  EXPECT_EQ(repeated->calls, 1);
  EXPECT_TRUE(json(repeated->body).contains("v"));
  ask("POST", "/raw?hex=B0%2010%2041&rid=");  // an empty id guards nothing
  ask("POST", "/raw?hex=B0%2010%2041&rid=");
  loop.advance(0.1);
  // One send from the first r1, plus two from the requests with an empty id.
  EXPECT_EQ(rawSent(), 3);
}

TEST_F(Routes, RequestIdsAreForgottenAfterFiveHundredNewerOnes) {
  ask("POST", "/nothing?rid=first");
  // "first" and these 499 make exactly 500 ids, so "first" is still remembered. The next id pushes
  // out the oldest. The path runs no command, which shows that ids are remembered there too.
  for (int i = 0; i < 499; ++i) ask("POST", "/nothing?rid=id" + std::to_string(i));
  EXPECT_TRUE(server.seen.contains("first"));
  ask("POST", "/nothing?rid=one-more");
  EXPECT_FALSE(server.seen.contains("first"));
  EXPECT_EQ(server.seen.size(), 500u);
  // The set and the order list must shrink together. An id left in just one of them would either
  // block a later request for good or let the list grow without end.
  EXPECT_EQ(server.seenOrder.size(), 500u);
  EXPECT_EQ(server.seenOrder.front(), "id0");
  ask("POST", "/nothing?rid=first");
  EXPECT_TRUE(server.seen.contains("first"));
}

TEST_F(Routes, PlayReachesTheDAW) {
  bringOnline();
  const auto answer = ask("POST", "/do?c=play&rid=p1");
  EXPECT_EQ(answer->calls, 1);
  // The answer comes before the DAW has reacted. This gives the press time to arrive and the
  // playing state time to come back to the controller.
  loop.advance(0.5);
  EXPECT_TRUE(daw.playing());
  EXPECT_TRUE(json(ask("GET", "/state")->body).at("playing").as_bool());
}

TEST_F(Routes, EveryPathButDebugMarksTheWatchPresent) {
  ask("GET", "/debug");
  EXPECT_FALSE(server.lastWatch);
  EXPECT_FALSE(controller.watchActive());
  loop.advance(5);
  ask("GET", "/no/such/path");
  EXPECT_EQ(server.lastWatch, 5.0);
  EXPECT_TRUE(controller.watchActive());
  loop.advance(19.9);
  EXPECT_TRUE(controller.watchActive());
  // The last counted request was at 5 s and this one comes at 24.9 s. If /debug counted, the watch
  // would still be active at 25 s.
  ask("GET", "/debug");
  loop.advance(0.1);
  EXPECT_FALSE(controller.watchActive());  // 20 s after the last request, /debug not counting
}

TEST_F(Routes, DebugIsSortedAndPretty) {
  const auto answer = ask("GET", "/debug");
  const auto doc = json(answer->body);
  EXPECT_TRUE(doc.contains("axRead"));
  EXPECT_TRUE(doc.contains("agent"));
  EXPECT_NE(answer->body.find('\n'), std::string::npos);
  // Sorted keys put "activity" before "agent". Were "activity" missing, find would return npos,
  // the largest value, and the check would fail.
  EXPECT_LT(answer->body.find("\"activity\""), answer->body.find("\"agent\""));
  EXPECT_EQ(server.version, 1);  // no check first
}

TEST_F(Routes, ProjectPollsParkOnTheProjectVersion) {
  // Answers at once because 7 is not the controller's current project version; if the two were
  // equal, this request would park.
  const auto now = ask("GET", "/project?since=7");
  ASSERT_EQ(now->calls, 1);
  EXPECT_EQ(json(now->body).at("pv").as_int64(), controller.projectVersion);
  EXPECT_TRUE(json(now->body).contains("tracks"));
  EXPECT_EQ(server.version, 1);  // no check for the project document

  const auto parked = ask("GET", "/project?since=" + std::to_string(controller.projectVersion) + "&wait=3");
  EXPECT_EQ(parked->calls, 0);
  loop.advance(3.04 + 1e-9);
  EXPECT_EQ(parked->calls, 1);
}

// A restarted program counts versions from the start again; only "run" tells its documents from the last start's.
TEST_F(Routes, EveryDocumentNamesThisStartAndAnotherStartNamesAnother) {
  const std::string run = server.run;
  EXPECT_EQ(run.size(), 16u);
  for (const char* target : {"/state", "/project", "/nowhere"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(json(ask("GET", target)->body).at("run").as_string(), run);
  }
  // A parked reply is sent later from the loop, not from within ask(), so it is checked
  // separately. The wait of 1 s ends at 1.04, inside the 1.1 s advanced below.
  const auto parked = ask("GET", "/state?since=" + std::to_string(server.version) + "&wait=1");
  loop.advance(1.1);
  EXPECT_EQ(json(parked->body).at("run").as_string(), run);

  // This server is neither attached nor listening, so `run` has to be set by construction alone.
  Server restarted{loop, controller, &pairing, [] { return kKey; }};
  EXPECT_NE(restarted.run, run);
}

TEST_F(Routes, PairAskAnswersWithTheKeyOnlyWhenAllowed) {
  const auto first = ask("GET", "/pairask");
  ASSERT_EQ(panel->shownWatches.size(), 1u);
  EXPECT_EQ(panel->shownWatches[0], "An Apple Watch");
  EXPECT_EQ(first->calls, 0);

  const auto second = ask("POST", "/pairask?watch=Ann%E2%80%99s%20Watch");
  EXPECT_EQ(first->calls, 1);  // a newer question answers the open one with false
  EXPECT_EQ(first->body, R"({"ok":false})");
  EXPECT_EQ(panel->shownWatches.back(), "Ann\xE2\x80\x99s Watch");
  panel->press(true);
  ASSERT_EQ(second->calls, 1);
  // Both sides are parsed first, so the order of the keys does not matter.
  EXPECT_EQ(json(second->body), json(R"({"ok":true,"key":")" + kKey + "\"}"));

  // An empty name is shown as it is; the default name is used when the parameter is absent.
  const auto unnamed = ask("GET", "/pairask?watch=");
  EXPECT_EQ(panel->shownWatches.back(), "");
  loop.advance(60.1);
  EXPECT_EQ(unnamed->body, R"({"ok":false})");
}

TEST_F(Routes, LevelsThroughTheRouterIsTheDefaultReply) {
  const auto answer = ask("GET", "/levels");
  ASSERT_EQ(answer->calls, 1);
  EXPECT_TRUE(json(answer->body).contains("v"));
}

TEST_F(Routes, StateDocumentIsSharedOnlyWithinAMillisecondAndUntilSomethingHappens) {
  const auto takes = [&](const char* method, const char* target) {
    return json(ask(method, target)->body).at("takes").as_int64();
  };
  EXPECT_EQ(takes("GET", "/state"), 0);
  // Set directly, without onChange, so the server cannot know of it. That makes a shared document,
  // still showing 0, distinguishable from a newly built one.
  controller.takes = 1;  // unreported: requests arriving together may still share the document
  EXPECT_EQ(takes("GET", "/anything"), 0);
  EXPECT_EQ(takes("POST", "/jog?d=0"), 1);  // a command always answers with the state after it
  controller.takes = 2;
  controller.onChange();  // a reported change always shows at once
  EXPECT_EQ(takes("GET", "/state"), 2);
  controller.takes = 3;
  loop.advance(0.0008);
  EXPECT_EQ(takes("GET", "/state"), 2) << "still within the millisecond";
  // Brings the document's age to 0.8 + 0.2 = 1 ms, where it is no longer shared and the unreported
  // third take shows.
  loop.advance(0.0002);
  EXPECT_EQ(takes("GET", "/state"), 3);
}

TEST_F(Routes, WordsThatDecodeToNoUTF8KeepTheDocumentsValid) {
  bringOnline();
  // FF and FE occur nowhere in UTF-8, and C3 begins a two-byte character that is cut off here.
  // Boost.JSON refuses such bytes by default, so one echoed unchanged into a document would make
  // the parse below fail.
  for (const char* target : {"/do?c=%FF%FE", "/auto?m=%FF", "/track?n=1&a=%C3", "/pairask?watch=%FF"}) {
    ask("POST", target);
  }
  for (const char* target : {"/debug", "/state", "/project"}) {
    boost::system::error_code error;
    boost::json::parse(ask("GET", target)->body, error);
    EXPECT_FALSE(error) << target;
  }
}

TEST_F(Routes, UnparsableTargetsGetTheState) {
  for (const char* target : {"", "%", "/a b", "*", "//x/y"}) {
    const auto answer = ask("GET", target);
    ASSERT_EQ(answer->calls, 1) << target;
    EXPECT_TRUE(json(answer->body).contains("v")) << target;
  }
}

}  // namespace
}  // namespace kestrova::testing_server
