// What large messages may cost a node: a share of one budget each, an allowance that ends with the watch's
// deadline, and a cap on the requests in flight.

#include "relay_fixture.h"
#include "relay_service/memory_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace kestrova::relay_service::test {
namespace {

TEST(MemoryBudgetTest, SharesWaitInTurnForRoomAndComeBackWhenLetGo) {
  const auto budget = std::make_shared<MemoryBudget>(100);
  auto first = budget->take(60);
  std::vector<std::string> served;
  MemoryBudget::Hold second, fourth;
  budget->whenAvailable(50, [&](MemoryBudget::Hold h) {
    served.push_back("second");
    second = std::move(h);
  });
  budget->whenAvailable(10, [&](MemoryBudget::Hold) { served.push_back("third, let go at once"); });
  budget->whenAvailable(500, [&](MemoryBudget::Hold h) {  // more than all of it: served once nothing is held
    served.push_back("fourth");
    fourth = std::move(h);
  });
  EXPECT_TRUE(served.empty());  // 10 would fit, but not before the one asked first
  first.reset();
  EXPECT_EQ(served, (std::vector<std::string>{"second", "third, let go at once"}));
  EXPECT_EQ(budget->used(), 50u);
  second.reset();
  EXPECT_EQ(served.back(), "fourth");
  fourth.reset();
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

Limits smallBudget() {
  Limits limits;
  limits.maxMessage = 64 * 1024;
  limits.memoryBudget = 64 * 1024;  // one large reply at a time
  limits.maxInflight = 3;
  return limits;
}

class NodeMemoryTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeComputer> connect(const std::string& key, std::size_t expected) {
    auto computer = std::make_unique<FakeComputer>(node.port(), key);
    EXPECT_TRUE(computer->open()) << computer->handshakeError();
    EXPECT_TRUE(node.waitForComputers(expected));
    return computer;
  }
  // The start of a large reply: a text frame that is not the last of its message.
  static void startReply(FakeComputer& computer, std::int64_t id) {
    computer.sendFrames({{1, false, R"({"id":)" + std::to_string(id) + R"(,"b":")" + std::string(40000, 'a')}});
  }
  ManualClock clock;
  Node node{clock, std::nullopt, smallBudget()};
};

TEST_F(NodeMemoryTest, ALargeReplyWaitsWhileAnotherHoldsTheBudgetAndGoesOnWhenItIsDone) {
  auto slow = connect(kKey, 1);
  auto quick = connect(kOtherKey, 2);
  auto slowWatch = httpAsync(node.port(), "GET", "/m/" + kKey + "/project");
  auto quickWatch = httpAsync(node.port(), "GET", "/m/" + kOtherKey + "/project");
  const auto slowAsk = slow->next();
  const auto quickAsk = quick->next();
  ASSERT_TRUE(slowAsk && quickAsk);
  startReply(*slow, slowAsk->at("id").as_int64());
  ASSERT_TRUE(eventually([&] { return node.budget().first > 0; }));
  const std::string body(40000, 'b');
  quick->reply(quickAsk->at("id").as_int64(), body);
  ASSERT_TRUE(eventually([&] { return node.budget().second == 1; }));
  EXPECT_FALSE(ready(quickWatch));
  // The slow reply ends; its watch has it, and its share goes to the one that waited.
  slow->sendFrames({{0, true, std::string(1000, 'a') + R"("})"}});
  EXPECT_EQ(slowWatch.get().body.size(), 41000u);
  EXPECT_EQ(quickWatch.get().body, body);
}

TEST_F(NodeMemoryTest, TheAllowanceForALargeReplyEndsWithTheWatchsDeadline) {
  auto computer = connect(kKey, 1);
  auto watch = httpAsync(node.port(), "GET", "/m/" + kKey + "/project");
  const auto ask = computer->next();
  ASSERT_TRUE(ask);
  startReply(*computer, ask->at("id").as_int64());
  ASSERT_TRUE(eventually([&] { return node.budget().first > 0; }));
  clock.advance(std::chrono::seconds(30));
  node.sweep();
  EXPECT_EQ(watch.get().status, 504u);
  // Half a reply that nobody waits for any more: the connection goes, and with it the budget's share.
  computer->waitClosed();
  EXPECT_TRUE(node.waitForComputers(0));
  EXPECT_TRUE(eventually([&] { return node.budget().first == 0; }));
  auto again = connect(kKey, 1);
  auto next = httpAsync(node.port(), "GET", "/m/" + kKey + "/project");
  const auto nextAsk = again->next();
  ASSERT_TRUE(nextAsk);
  again->reply(nextAsk->at("id").as_int64(), std::string(40000, 'c'));
  EXPECT_EQ(next.get().status, 200u);
}

TEST_F(NodeMemoryTest, RequestsInFlightOnANodeAreCapped) {
  auto computer = connect(kKey, 1);
  std::vector<std::future<HttpResult>> watches;
  for (int i = 0; i < 3; ++i)
    watches.push_back(httpAsync(node.port(), "GET", "/m/" + kKey + "/state?n=" + std::to_string(i)));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    const auto ask = computer->next();
    ASSERT_TRUE(ask);
    ids.push_back(ask->at("id").as_int64());
  }
  const HttpResult refused = http(node.port(), "GET", "/m/" + kKey + "/state");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"error":"this relay node is too busy, try again shortly"})");
  for (std::int64_t id : ids) computer->reply(id, "{}");
  for (auto& w : watches) EXPECT_EQ(w.get().status, 200u);
}

}  // namespace
}  // namespace kestrova::relay_service::test
