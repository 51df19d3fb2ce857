#pragma once
// A worker thread that runs tasks one at a time, in the order they were queued. Work that may block (calls
// into another process) runs here so the loop thread never waits; results go back with MainLoop::post.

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
  // Runs what is already queued, then joins the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Safe from any thread.
  void async(std::function<void()> task);
  // Blocks until every task queued before this call has run. Not from a task on this queue.
  void drain();
  const std::string& label() const { return label_; }
  bool onQueue() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace kestrova
