#include "shell/key_fetch.h"

#include <mutex>
#include <thread>

namespace kestrova {

// What the reading thread and this object share: the way back to the loop, taken away when this object goes.
struct KeyFetch::Handover {
  std::mutex mutex;
  MainLoop* loop = nullptr;
  std::function<void(std::string)> deliver;
};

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
  // Detached: a keyring prompt nobody answers must not keep the program from ending.
  std::thread([handover = handover_, read = read_] {
    std::string key = read();
    std::lock_guard lock(handover->mutex);
    if (!handover->loop) return;
    handover->loop->post([deliver = handover->deliver, key = std::move(key)]() mutable { deliver(std::move(key)); });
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
