/*
 * Exercises long polling by calling the server directly, without sockets, on simulated time. A
 * poll naming the current version is parked with its reply callback until a controller hook
 * reports a real change or its wait runs out. A ticker handles the expiries and lives only while
 * something is parked. `Answer` counts replies, so the tests can tell a poll that is still parked
 * from one answered once.
 */
#include "server_fixture.h"

#include <gtest/gtest.h>

namespace kestrova::testing_server {
namespace {

class LongPoll : public ::testing::Test, public ServerWorld {
 protected:
  // One plain request comes first, so that `park` names the version in force after the server has
  // answered once.
  void SetUp() override { ask("GET", "/state"); }
  std::shared_ptr<Answer> park(const std::string& query = "") {
    return ask("GET", "/state?since=" + std::to_string(server.version) + query);
  }
  // Something the state document shows changes, and the controller says so.
  void change() {
    // The hook alone is not enough: with an unchanged state the server sends nothing and keeps its
    // version.
    controller.takes += 1;
    controller.onChange();
  }
};

TEST_F(LongPoll, OneChangeAnswersEveryWaiterInOrderWithTheSameBytes) {
  std::vector<int> order;
  for (int i = 0; i < 2; ++i) {
    server.request("GET", "/state?since=2", [&order, i](std::string_view) { order.push_back(i); });
  }
  const auto a = park();
  const auto b = park();
  const long long before = server.version;
  change();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  ASSERT_EQ(a->calls, 1);
  ASSERT_EQ(b->calls, 1);
  EXPECT_EQ(a->body, b->body);
  // However many polls were waiting, one change raises the version by exactly one.
  EXPECT_EQ(json(a->body).at("v").as_int64(), before + 1);
  EXPECT_EQ(json(a->body).at("takes").as_int64(), 1);
  EXPECT_TRUE(server.waiters.empty());
}

TEST_F(LongPoll, UnchangedSignatureSendsNothing) {
  const auto waiting = park();
  const long long before = server.version;
  // Both routes to the comparison are tried, the controller's hook and a direct `check`.
  controller.onChange();
  server.check();
  EXPECT_EQ(waiting->calls, 0);
  EXPECT_EQ(server.version, before);
}

TEST_F(LongPoll, TickerAnswersOnlyExpiredWaitersAndStopsWhenNoneRemain) {
  EXPECT_FALSE(server.ticker);
  const auto shortWait = park("&wait=0.5");
  const auto longWait = park("&wait=2");
  const auto shortToo = park("&wait=0.5");
  ASSERT_TRUE(server.ticker);
  loop.advance(0.5);
  EXPECT_EQ(shortWait->calls, 0);  // not at 0.5 exactly: the first tick after it
  loop.advance(0.04);
  EXPECT_EQ(shortWait->calls, 1);
  EXPECT_EQ(shortToo->calls, 1);
  EXPECT_EQ(shortWait->body, shortToo->body);
  EXPECT_EQ(longWait->calls, 0);
  ASSERT_EQ(server.waiters.size(), 1u);
  EXPECT_TRUE(server.ticker);

  // The clock is now at 2.04 s, just past the long poll's 2 s.
  loop.advance(1.5);
  EXPECT_EQ(longWait->calls, 1);
  EXPECT_FALSE(server.ticker);
  const std::size_t idle = loop.pending();
  loop.advance(1);
  EXPECT_EQ(loop.pending(), idle);  // nothing ticks while nothing is parked

  // Parking after the ticker has stopped must start a new one, or this poll would never expire.
  const auto again = park("&wait=0.5");
  EXPECT_TRUE(server.ticker);
  loop.advance(0.6);
  EXPECT_EQ(again->calls, 1);
}

TEST_F(LongPoll, ProjectChangeAnswersProjectWaitersThenChecksTheState) {
  const auto state = park();
  // This poll waits on the project version, which is counted apart from the state version used by
  // `park`.
  const auto project = ask("GET", "/project?since=" + std::to_string(controller.projectVersion));
  controller.projectVersion += 1;
  controller.onProjectChange();
  ASSERT_EQ(project->calls, 1);
  EXPECT_EQ(json(project->body).at("pv").as_int64(), controller.projectVersion);
  // The project version is part of the state signature, so the state poll is answered too.
  ASSERT_EQ(state->calls, 1);
  EXPECT_EQ(json(state->body).at("pv").as_int64(), controller.projectVersion);
}

TEST_F(LongPoll, ReplyThatParksAgainWaitsForTheNextChange) {
  std::shared_ptr<Answer> next;
  server.request("GET", "/state?since=" + std::to_string(server.version), [&](std::string_view) {
    // This runs while the server is still handing out replies. The version must already be the new
    // one, and the new waiter must stay out of the current round, or the same change would answer
    // it at once.
    next = park();  // the client asks again at once, with the version it just got
  });
  change();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->calls, 0);
  EXPECT_EQ(server.waiters.size(), 1u);
  change();
  EXPECT_EQ(next->calls, 1);
}

TEST_F(LongPoll, HooksDoNothingOnceTheServerIsGone) {
  auto other = std::make_unique<Server>(loop, controller, &pairing, [] { return kKey; });
  other->attach();
  other->request("GET", "/state", [](std::string_view) {});
  // Leaves a poll parked, so the server is destroyed while its ticker is running.
  other->request("GET", "/state?since=2", [](std::string_view) {});
  EXPECT_TRUE(controller.watchActive());
  other.reset();
  EXPECT_FALSE(controller.watchActive());
  // The controller outlives the server and still gets its hooks called, so they must not touch the
  // destroyed object.
  controller.onChange();
  controller.onProjectChange();
  loop.advance(13);  // the orphaned ticker stops itself
  EXPECT_EQ(loop.pending(), 0u);
}

}  // namespace
}  // namespace kestrova::testing_server
