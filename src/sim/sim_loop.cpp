/*
 * Runs posted tasks, timers and I/O handlers on a simulated clock that jumps to each due time
 * instead of waiting. Advancing runs timers one by one and drains all ready work after each, so
 * follow-up work sees the time that caused it.
 */
#include "sim/sim_loop.h"

#include <algorithm>

namespace kestrova {

SimLoop::SimLoop() = default;

SimLoop::~SimLoop() {
  // Handlers still queued on io_ may own sockets; let them go before the members they refer to.
  io_.stop();
  queue_.clear();
}

void SimLoop::post(Task task) {
  std::lock_guard lock(postedMutex_);
  posted_.push_back(std::move(task));
}

void SimLoop::after(double seconds, Task task) {
  // The sequence number makes timers with equal due times run in the order they were queued.
  queue_.emplace(std::pair(now_ + std::max(seconds, 0.0), sequence_++), std::move(task));
}

Repeating SimLoop::every(double seconds, Task task) {
  auto alive = std::make_shared<bool>(true);
  const double period = std::max(seconds, 1e-6);
  auto tick = std::make_shared<Task>();
  // The tick owns the task and re-arms itself at fixed rate until cancelled.
  *tick = [this, alive, period, task = std::move(task), weakTick = std::weak_ptr<Task>(tick)]() {
    if (!*alive) return;
    task();
    // The task may have cancelled its own repetition.
    if (!*alive) return;
    if (auto self = weakTick.lock()) after(period, [self] { (*self)(); });
  };
  after(period, [tick] { (*tick)(); });
  return Repeating(alive);
}

void SimLoop::drainPosted() {
  for (;;) {
    std::vector<Task> batch;
    {
      std::lock_guard lock(postedMutex_);
      // Tasks run outside the lock, so they can post more, which the next pass picks up.
      batch.swap(posted_);
    }
    if (batch.empty()) return;
    for (auto& task : batch) task();
  }
}

bool SimLoop::runNextDue(double limit) {
  if (queue_.empty() || queue_.begin()->first.first > limit) return false;
  auto node = queue_.extract(queue_.begin());
  now_ = std::max(now_, node.key().first);
  node.mapped()();
  return true;
}

void SimLoop::runReady() {
  for (;;) {
    drainPosted();
    // A context that ran out of work stays stopped, and poll would then run nothing.
    io_.restart();
    const bool didIO = io_.poll() > 0;
    if (runNextDue(now_)) continue;
    bool postedWaiting;
    {
      std::lock_guard lock(postedMutex_);
      postedWaiting = !posted_.empty();
    }
    if (!didIO && !postedWaiting) return;
  }
}

void SimLoop::advance(double seconds) {
  // With a 0.4 s repeat, advancing 1 s from zero ticks at 0.4 and 0.8, leaving 1.2 queued.
  const double end = now_ + std::max(seconds, 0.0);
  runReady();
  while (runNextDue(end)) runReady();
  now_ = end;
  runReady();
}

std::size_t SimLoop::pending() const {
  std::lock_guard lock(postedMutex_);
  return queue_.size() + posted_.size();
}

}  // namespace kestrova
