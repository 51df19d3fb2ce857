#pragma once
// Simulated time for tests and the demo: nothing runs until the test advances the clock, and tasks run in
// due-time order (first in, first out among equal times).

#include "platform/main_loop.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrova {

class SimLoop final : public MainLoop {
 public:
  SimLoop();
  ~SimLoop() override;

  double now() const override { return now_; }
  double wallNow() const override { return wallBase_ + now_; }
  void post(Task task) override;
  void after(double seconds, Task task) override;
  Repeating every(double seconds, Task task) override;
  boost::asio::io_context& io() override { return io_; }

  // Moves the clock forward, running every task that falls due on the way at its own due time.
  void advance(double seconds);
  // Runs posted work, ready I/O and tasks due now, without moving the clock.
  void runReady();
  // Sets the wall clock that corresponds to the current simulated time.
  void setWallNow(double secondsSinceEpoch) { wallBase_ = secondsSinceEpoch - now_; }
  // Number of scheduled tasks not yet run (posted work included).
  std::size_t pending() const;

 private:
  void drainPosted();
  bool runNextDue(double limit);

  double now_ = 0;
  double wallBase_ = 1'800'000'000;  // a fixed, known wall clock for repeatable documents
  std::uint64_t sequence_ = 0;
  std::multimap<std::pair<double, std::uint64_t>, Task> queue_;
  mutable std::mutex postedMutex_;
  std::vector<Task> posted_;
  boost::asio::io_context io_;
};

}  // namespace kestrova
