#include "shell/key_fetch.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrova {

// What the reading thread and this object share: the way back to the loop, taken away when this object goes.
struct KeyFetch::Handover {
  std::mutex mutex;
  MainLoop* loop = nullptr;
  std::function<void(std::string)> deliver;
};

namespace {

// Reads still running, across every KeyFetch.
struct RunningReads {
  std::mutex mutex;
  std::condition_variable finished;
  int count = 0;
};

RunningReads& runningReads() {
  static auto* reads = new RunningReads;  // never destroyed: a detached read may outlive every static
  return *reads;
}

}  // namespace

bool KeyFetch::readsFinished(std::chrono::milliseconds limit) {
  auto& reads = runningReads();
  std::unique_lock lock(reads.mutex);
  return reads.finished.wait_for(lock, limit, [&] { return reads.count == 0; });
}

KeyFetch::KeyFetch(MainLoop& loop, Read read) : loop_(loop), read_(std::move(read)) {}

KeyFetch::~KeyFetch() {
  if (!handover_) return;
  std::lock_guard lock(handover_->mutex);
  handover_->loop = nullptr;
  handover_->deliver = nullptr;
}

void KeyFetch::start() {
  if (handover_) return;
  handover_ = std::make_shared<Handover>();
  handover_->loop = &loop_;
  handover_->deliver = lifetime_.guard([this](std::string key) { arrived(std::move(key)); });
  {
    std::lock_guard lock(runningReads().mutex);
    ++runningReads().count;
  }
  // Detached: a keyring prompt nobody answers must not keep the program from ending.
  std::thread([handover = handover_, read = read_]() mutable {
    std::string key = read();
    read = nullptr;  // what the read holds goes before it counts as finished
    {
      std::lock_guard lock(handover->mutex);
      if (handover->loop)
        handover->loop->post(
            [deliver = handover->deliver, key = std::move(key)]() mutable { deliver(std::move(key)); });
    }
    auto& reads = runningReads();
    std::lock_guard lock(reads.mutex);
    --reads.count;
    reads.finished.notify_all();
  }).detach();
}

void KeyFetch::whenKnown(std::function<void()> task) {
  if (known_) return task();
  waiting_.push_back(std::move(task));
}

void KeyFetch::arrived(std::string key) {
  if (known_) return;
  key_ = std::move(key);
  known_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& task : waiting) task();
}

}  // namespace kestrova
