/*
 * Exercises two main loops: SimLoop, whose clock moves when a test advances it, and AsioLoop,
 * which runs in real time. The simulated cases step the clock just short of a due time and then
 * onto or past it, so they check order and tick counts without sleeping. The last case has to end
 * the real loop from inside, because run() keeps the thread until a callback calls stop().
 */
#include "platform/linux/asio_loop.h"
#include "sim/sim_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;

TEST(SimLoop, RunsTasksInDueOrderAndFifoAmongEqualTimes) {
  SimLoop loop;
  std::string order;
  loop.after(0.3, [&] { order += "c"; });
  loop.after(0.1, [&] { order += "a"; });
  loop.after(0.2, [&] { order += "b1"; });
  loop.after(0.2, [&] { order += "b2"; });
  loop.after(0.2, [&] { order += "b3"; });
  loop.advance(0.25);
  EXPECT_EQ(order, "ab1b2b3");
  // A task due exactly where the advance ends still runs: 0.25 + 0.05 reaches the 0.3 of "c".
  loop.advance(0.05);
  EXPECT_EQ(order, "ab1b2b3c");
}

TEST(SimLoop, ClockStandsAtEachTaskDueTimeAndTasksScheduledOnTheWayRun) {
  SimLoop loop;
  std::vector<double> seen;
  loop.after(1.0, [&] {
    seen.push_back(loop.now());
    loop.after(0.5, [&] { seen.push_back(loop.now()); });
  });
  loop.advance(2.0);
  EXPECT_EQ(seen, (std::vector<double>{1.0, 1.5}));
  EXPECT_DOUBLE_EQ(loop.now(), 2.0);
}

TEST(SimLoop, RepeatingTimerTicksAtFixedRateAndCancelsInsideItsOwnTick) {
  SimLoop loop;
  int ticks = 0;
  Repeating timer;
  timer = loop.every(0.04, [&] {
    // The third tick, at 0.12, cancels the timer that is calling it. Without that, the 1.039
    // seconds would hold 25 ticks.
    if (++ticks == 3) timer.cancel();
  });
  loop.advance(0.039);
  EXPECT_EQ(ticks, 0);
  loop.advance(1.0);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.active());
  EXPECT_EQ(loop.pending(), 0u);
}

TEST(SimLoop, PostFromAnotherThreadRunsOnTheLoopThread) {
  SimLoop loop;
  std::thread::id ranOn;
  std::thread worker([&] { loop.post([&] { ranOn = std::this_thread::get_id(); }); });
  worker.join();
  // A default-constructed id stands for no thread, so this shows that post() only queued the task.
  EXPECT_EQ(ranOn, std::thread::id());
  loop.runReady();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(SimLoop, GuardedTaskDoesNotRunAfterItsOwnerIsDestroyed) {
  SimLoop loop;
  struct Owner {
    explicit Owner(int* h) : hits(h) {}
    int* hits;
    void schedule(MainLoop& l) {
      // The task captures a bare `this`; the guard keeps it from running once the owner's lifetime
      // has ended.
      l.after(1, lifetime.guard([this] { ++*hits; }));
    }
    Lifetime lifetime;
  };
  int hits = 0;
  auto kept = std::make_unique<Owner>(&hits);
  auto dropped = std::make_unique<Owner>(&hits);
  kept->schedule(loop);
  dropped->schedule(loop);
  dropped.reset();
  loop.advance(2);
  EXPECT_EQ(hits, 1);
}

TEST(AsioLoop, PostFromAnotherThreadRunsOnTheLoopThreadAndTimersFire) {
  AsioLoop loop;
  std::atomic<bool> posted{false};
  std::thread::id loopThread = std::this_thread::get_id();
  std::thread::id ranOn;
  int ticks = 0;
  Repeating timer;
  loop.after(0, [&] {
    timer = loop.every(0.001, [&] {
      if (++ticks == 2) timer.cancel();
    });
  });
  std::thread worker([&] {
    loop.post([&] {
      ranOn = std::this_thread::get_id();
      posted = true;
    });
  });
  // Stop once both the post and the timer have done their work; the loop only ends through stop().
  Repeating watch = loop.every(0.001, [&] {
    // `ticks` can be a plain int because both timers run on the loop thread.
    if (posted && ticks == 2) loop.stop();
  });
  loop.run();
  worker.join();
  EXPECT_EQ(ranOn, loopThread);
  EXPECT_EQ(ticks, 2);
  EXPECT_GT(loop.wallNow(), 1.6e9);
}
