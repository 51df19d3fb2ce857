#pragma once
// The real loop: a Boost.Asio io_context run on the thread that calls run().

#include "platform/main_loop.h"

#include <boost/asio/executor_work_guard.hpp>

#include <optional>

namespace kestrova {

class AsioLoop final : public MainLoop {
 public:
  AsioLoop();
  double now() const override;
  double wallNow() const override;
  void post(Task task) override;
  void after(double seconds, Task task) override;
  Repeating every(double seconds, Task task) override;
  boost::asio::io_context& io() override { return io_; }

  // Runs until stop(); returns at once when already stopped.
  void run();
  // Safe from any thread.
  void stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace kestrova
