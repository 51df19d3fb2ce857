/*
 * Gives each job its own thread and clears away finished ones whenever another starts.
 */
#include "platform/background_work.h"

#include "platform/this_thread.h"

#include <algorithm>

namespace kestrova {

UtilityThreads::~UtilityThreads() { wait(); }

void UtilityThreads::wait() {
  for (auto& r : running_) r.thread.join();
  running_.clear();
}

void UtilityThreads::start(std::function<void()> job) {
  std::erase_if(running_, [](Running& r) {
    // The flag is set after the job returns, so this join waits only for the thread's last steps.
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([job = std::move(job), done] {
    lowerThisThreadPriority();
    job();
    done->store(true);
  });
  running_.push_back({std::move(thread), std::move(done)});
}

}  // namespace kestrova
