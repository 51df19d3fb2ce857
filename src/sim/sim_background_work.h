#pragma once
// Background work for tests: jobs wait until the test runs them, on its own thread, so that what happens
// while a job is under way can be looked at.

#include <cstddef>
#include <deque>
#include <functional>

#include "platform/background_work.h"

namespace kestrova {

class SimBackgroundWork final : public BackgroundWork {
 public:
  void start(std::function<void()> job) override { jobs_.push_back(std::move(job)); }
  // Runs every waiting job, also those started by the jobs themselves.
  void runAll() {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      job();
    }
  }
  std::size_t pending() const { return jobs_.size(); }

 private:
  std::deque<std::function<void()>> jobs_;
};

}  // namespace kestrova
