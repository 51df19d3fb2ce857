/*
 * Stands in for a MIDI port by recording what is sent and handing injected bytes to the receiver
 * given to open(), with one mutex guarding its state.
 */
#include "sim/memory_midi.h"

namespace kestrova {

bool MemoryMidiPort::open(const std::string& name, Receiver receiver) {
  std::lock_guard lock(mutex_);
  // Counts failed and repeated attempts too. Opening a port that is already open succeeds but
  // keeps the first name and receiver.
  ++openCount_;
  if (!available_) return false;
  if (!open_) {
    open_ = true;
    name_ = name;
    receiver_ = std::move(receiver);
  }
  return true;
}

bool MemoryMidiPort::canSend() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void MemoryMidiPort::send(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (open_) sent_.emplace_back(bytes.begin(), bytes.end());
}

void MemoryMidiPort::stopReceiving() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

void MemoryMidiPort::inject(std::span<const std::uint8_t> bytes) {
  Receiver receiver;
  {
    // The receiver is copied under the lock and called after its release, so it can call send() or
    // another method here without deadlocking on the mutex.
    std::lock_guard lock(mutex_);
    receiver = receiver_;
  }
  if (receiver) receiver(Bytes(bytes.begin(), bytes.end()));
}

std::vector<MidiPort::Bytes> MemoryMidiPort::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

MidiPort::Bytes MemoryMidiPort::sentBytes() const {
  std::lock_guard lock(mutex_);
  Bytes all;
  for (const auto& p : sent_) all.insert(all.end(), p.begin(), p.end());
  return all;
}

void MemoryMidiPort::clearSent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

int MemoryMidiPort::openCount() const {
  std::lock_guard lock(mutex_);
  return openCount_;
}

std::string MemoryMidiPort::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

}  // namespace kestrova
