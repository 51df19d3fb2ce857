#pragma once
// In-memory MIDI endpoints that deliver input from a thread of their own, as JACK and ALSA do: the receiver runs
// off the loop thread, so a ThreadSanitizer build sees MIDI input cross threads without a MIDI server.

#include "platform/midi_port.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova {

class ThreadedMidiPort final : public MidiPort {
 public:
  ThreadedMidiPort();
  ~ThreadedMidiPort() override;
  ThreadedMidiPort(const ThreadedMidiPort&) = delete;
  ThreadedMidiPort& operator=(const ThreadedMidiPort&) = delete;

  bool open(const std::string& name, Receiver receiver) override;
  bool canSend() const override;
  void send(std::span<const std::uint8_t> bytes) override;
  void stopReceiving() override;
  std::string backendName() const override { return "memory"; }

  // Queues bytes for the delivery thread; callable from any thread.
  void inject(std::span<const std::uint8_t> bytes);
  void inject(std::initializer_list<std::uint8_t> bytes) { inject(std::span<const std::uint8_t>(bytes)); }
  // Returns once everything injected so far has been handed to the receiver (or dropped without one).
  void drain();

  std::vector<Bytes> sent() const;

 private:
  void deliver();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Bytes> queue_;
  bool delivering_ = false;
  bool ending_ = false;
  bool open_ = false;
  std::vector<Bytes> sent_;
  // Held for each call of the receiver, so that stopReceiving() waits out a call under way.
  std::mutex receiverMutex_;
  Receiver receiver_;
  std::thread thread_;
};

}  // namespace kestrova
