/*
 * Passes injected bytes through a queue to a receiver called on the port's own thread. mutex_
 * guards the queue, the flags and the sent list; receiverMutex_ guards the receiver and is held
 * during its calls. The delivery thread releases mutex_ before calling, so a receiver may itself
 * call send() or inject().
 */
#include "sim/threaded_midi.h"

namespace kestrova {

// The thread uses the other members at once, so thread_ must stay declared last, after all of them
// are built.
ThreadedMidiPort::ThreadedMidiPort() : thread_([this] { deliver(); }) {}

ThreadedMidiPort::~ThreadedMidiPort() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool ThreadedMidiPort::open(const std::string&, Receiver receiver) {
  // Takes both locks together without risk of deadlock. A second open() keeps the first receiver
  // and still succeeds.
  std::scoped_lock lock(mutex_, receiverMutex_);
  if (!open_) {
    open_ = true;
    receiver_ = std::move(receiver);
  }
  return true;
}

bool ThreadedMidiPort::canSend() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ThreadedMidiPort::send(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (open_) sent_.emplace_back(bytes.begin(), bytes.end());
}

void ThreadedMidiPort::stopReceiving() {
  // Waits for a call under way, so the receiver must not call this itself: it would wait for its
  // own lock.
  std::lock_guard lock(receiverMutex_);
  receiver_ = nullptr;
}

void ThreadedMidiPort::inject(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(bytes.begin(), bytes.end());
  }
  wake_.notify_all();
}

void ThreadedMidiPort::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !delivering_; });
}

std::vector<MidiPort::Bytes> ThreadedMidiPort::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void ThreadedMidiPort::deliver() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    // An empty queue here means the port is ending; bytes queued before that are still delivered
    // first.
    if (queue_.empty()) return;
    Bytes bytes = std::move(queue_.front());
    queue_.pop_front();
    // Set before unlocking, or drain() could see the empty queue and return while the last message
    // is still being handed over.
    delivering_ = true;
    lock.unlock();
    {
      std::lock_guard call(receiverMutex_);
      if (receiver_) receiver_(std::move(bytes));
    }
    lock.lock();
    delivering_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace kestrova
