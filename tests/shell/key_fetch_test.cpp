// The watch key read off the loop: until the read answers, the loop runs on and work that needs the key waits; a
// read that never answers keeps nothing from ending.

#include "shell/key_fetch.h"

#include "sim/sim_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace kestrova;

namespace {

// A key store read that answers when the test says so.
struct HeldRead {
  std::promise<std::string> answer;
  std::shared_future<std::string> answered = answer.get_future().share();
  std::shared_ptr<int> inUse = std::make_shared<int>(0);  // held by the reading thread while it runs

  KeyFetch::Read read() {
    return [future = answered, token = inUse] { return future.get(); };
  }
  // Bounded: a handover between threads, not timed behaviour.
  static bool until(const std::function<bool()>& done) {
    for (int i = 0; i < 100000 && !done(); ++i) std::this_thread::yield();
    return done();
  }
};

}  // namespace

TEST(KeyFetch, WorkThatNeedsTheKeyWaitsForItInOrderAndLaterWorkRunsAtOnce) {
  SimLoop loop;
  HeldRead held;
  KeyFetch key(loop, held.read());
  std::vector<std::string> ran;
  key.start();
  key.whenKnown([&] { ran.push_back("relay " + key.key()); });
  key.whenKnown([&] { ran.push_back("pairing"); });
  loop.advance(30);
  EXPECT_FALSE(key.known());
  EXPECT_EQ(key.key(), "");
  EXPECT_TRUE(ran.empty());

  held.answer.set_value("the-key");
  ASSERT_TRUE(HeldRead::until([&] { return loop.pending() > 0; }));
  loop.runReady();
  EXPECT_TRUE(key.known());
  EXPECT_EQ(ran, (std::vector<std::string>{"relay the-key", "pairing"}));
  key.whenKnown([&] { ran.push_back("later"); });
  EXPECT_EQ(ran.back(), "later");
}

TEST(KeyFetch, AReadThatOutlivesItsOwnerHandsNothingOver) {
  SimLoop loop;
  HeldRead held;
  std::weak_ptr<int> reading = held.inUse;
  {
    KeyFetch key(loop, held.read());
    held.inUse.reset();
    key.start();
    key.whenKnown([] { ADD_FAILURE() << "ran after its owner had gone"; });
  }  // gone while the read still waits, as when the program quits with the keyring prompt open
  held.answer.set_value("late");
  ASSERT_TRUE(HeldRead::until([&] { return reading.expired(); }));
  EXPECT_EQ(loop.pending(), 0u);
  loop.runReady();
}

TEST(KeyFetch, TheProgramCanAskWhetherAnyReadIsStillRunning) {
  SimLoop loop;
  HeldRead held;
  KeyFetch key(loop, held.read());
  ASSERT_TRUE(KeyFetch::readsFinished(std::chrono::seconds(10))) << "reads of earlier tests";
  key.start();
  EXPECT_FALSE(KeyFetch::readsFinished(std::chrono::milliseconds(0))) << "a read waiting on the keyring";
  held.answer.set_value("the-key");
  // Bounded: a handover between threads, not timed behaviour.
  EXPECT_TRUE(KeyFetch::readsFinished(std::chrono::seconds(10)));
  loop.runReady();
  EXPECT_EQ(key.key(), "the-key");
}
