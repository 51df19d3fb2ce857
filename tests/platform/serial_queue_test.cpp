// The worker that runs blocking work one task at a time: a task that throws costs only itself, and letting the
// queue go never waits on work that has not started or on a long task that looks at the stop flag.

#include "platform/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace kestrova;

TEST(SerialQueue, ATaskThatThrowsIsDroppedAndTheNextOnesRun) {
  SerialQueue queue("test.queue");
  std::string ran;
  queue.async([&] { ran += "a"; });
  queue.async([] { throw std::runtime_error("unreadable file"); });
  queue.async([] { throw 42; });
  queue.async([&] { ran += "b"; });
  queue.drain();
  EXPECT_EQ(ran, "ab");
}

TEST(SerialQueue, LettingGoStopsALongTaskThatAsksAndDropsTheTasksNotStarted) {
  auto queue = std::make_unique<SerialQueue>("test.queue");
  std::atomic<bool> started = false;
  std::atomic<int> later = 0;
  queue->async([&, q = queue.get()] {
    started = true;
    while (!q->stopping()) std::this_thread::yield();
  });
  for (int i = 0; i < 3; ++i) queue->async([&] { ++later; });
  while (!started) std::this_thread::yield();
  queue.reset();  // returns once the running task has seen the stop
  EXPECT_EQ(later, 0);
}
