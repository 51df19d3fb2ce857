#pragma once
// Work that runs off the loop thread, at low priority, and hands its result back with MainLoop::post.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kestrova {

class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  // Starts `job` elsewhere and returns at once.
  virtual void start(std::function<void()> job) = 0;
};

// One thread per job at the lowest scheduling priority. The destructor waits for jobs under way, so a job
// never outlives the objects it was handed.
class UtilityThreads final : public BackgroundWork {
 public:
  UtilityThreads() = default;
  ~UtilityThreads() override;
  UtilityThreads(const UtilityThreads&) = delete;
  UtilityThreads& operator=(const UtilityThreads&) = delete;

  void start(std::function<void()> job) override;
  // Blocks until every job started so far has finished.
  void wait();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Running> running_;
};

}  // namespace kestrova
