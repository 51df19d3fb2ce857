#include "platform/serial_queue.h"

#include "platform/this_thread.h"

#include <cstdio>
#include <exception>

namespace kestrova {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  idle_.notify_all();
  thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && !running_; });
}

void SerialQueue::run() {
  // Named from inside: some systems let a thread name only itself.
  nameThisThread(label_);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and nothing left to do
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    running_ = true;
    lock.unlock();
    // A task that throws ends itself, not the program: what it would have handed over simply never comes.
    try {
      if (task) task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: a task failed: %s\n", label_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: a task failed\n", label_.c_str());
    }
    task = nullptr;
    lock.lock();
    running_ = false;
    if (tasks_.empty()) idle_.notify_all();
  }
}

}  // namespace kestrova
