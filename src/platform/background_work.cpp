#include "platform/background_work.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kestrova {

namespace {

void lowerPriority() {
#if defined(__linux__)
  // On Linux the nice value belongs to the thread; a failure leaves it at normal priority, which only costs time.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
#endif
}

}  // namespace

UtilityThreads::~UtilityThreads() { wait(); }

void UtilityThreads::wait() {
  for (auto& r : running_) r.thread.join();
  running_.clear();
}

void UtilityThreads::start(std::function<void()> job) {
  std::erase_if(running_, [](Running& r) {
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([job = std::move(job), done] {
    lowerPriority();
    job();
    done->store(true);
  });
  running_.push_back({std::move(thread), std::move(done)});
}

}  // namespace kestrova
