#pragma once
// A worker thread that runs tasks one at a time, in the order they were queued. Work that may block (calls
// into another process) runs here so the loop thread never waits; results go back with MainLoop::post.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kestrova {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Lets the task under way finish, drops the tasks not started yet, and joins the thread. A long task looks
  // at stopping() so that letting the queue go (quitting the program) never waits on it for long.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Safe from any thread.
  void async(std::function<void()> task);
  // Blocks until every task queued before this call has run. Not from a task on this queue.
  void drain();
  const std::string& label() const { return label_; }
  bool onQueue() const { return std::this_thread::get_id() == thread_.get_id(); }
  // The queue is being let go: a task under way should end soon. Safe from any thread.
  bool stopping() const { return stopping_.load(); }

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace kestrova
