#pragma once
// In-memory MIDI endpoints for tests and the demo: every packet sent is recorded, and a test
// (or a simulated DAW) injects bytes as if they had arrived on the input.

#include "platform/midi_port.h"

#include <mutex>
#include <string>
#include <vector>

namespace kestrova {

class MemoryMidiPort final : public MidiPort {
 public:
  // `available` false stands in for a machine without a MIDI system: open() fails.
  explicit MemoryMidiPort(bool available = true) : available_(available) {}

  bool open(const std::string& name, Receiver receiver) override;
  bool canSend() const override;
  void send(std::span<const std::uint8_t> bytes) override;
  void stopReceiving() override;
  std::string backendName() const override { return "memory"; }

  // Delivers bytes to the receiver as the backend thread would (the receiver posts them to
  // the loop). Nothing happens before open() or after stopReceiving().
  void inject(std::span<const std::uint8_t> bytes);
  void inject(std::initializer_list<std::uint8_t> bytes) { inject(std::span<const std::uint8_t>(bytes)); }

  // Every packet sent, in order.
  std::vector<Bytes> sent() const;
  // All packets sent, joined.
  Bytes sentBytes() const;
  void clearSent();
  int openCount() const;
  std::string name() const;

 private:
  const bool available_;
  mutable std::mutex mutex_;
  bool open_ = false;
  int openCount_ = 0;
  std::string name_;
  Receiver receiver_;
  std::vector<Bytes> sent_;
};

}  // namespace kestrova
