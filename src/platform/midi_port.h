#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kestrova {

// A pair of virtual MIDI endpoints published under one name: an input the DAW writes to
// and an output the DAW reads from. Backends: JACK or the ALSA sequencer (RtMidi), an
// in-memory one for tests and the demo, and an inert one when there is no MIDI system.
class MidiPort {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Called on the backend's own thread with a copy of the bytes that arrived (one or more
  // whole packets, in order). It must do nothing but hand the bytes on to the main loop.
  using Receiver = std::function<void(Bytes)>;

  virtual ~MidiPort() = default;

  // Creates both endpoints, once; later calls change nothing and return the same answer.
  // Returns whether the output endpoint exists (false: every send is skipped).
  virtual bool open(const std::string& name, Receiver receiver) = 0;

  // Whether the output endpoint exists.
  virtual bool canSend() const = 0;

  // Delivers the bytes as one packet, now. Silently dropped while there is no output.
  virtual void send(std::span<const std::uint8_t> bytes) = 0;

  // After this returns the receiver is never called again (it may be mid-call before).
  virtual void stopReceiving() = 0;

  // "jack", "alsa", "memory" or "none".
  virtual std::string backendName() const = 0;
};

// A port with no MIDI system behind it: nothing is created, sends are dropped, nothing arrives.
class NullMidiPort final : public MidiPort {
 public:
  bool open(const std::string&, Receiver) override { return false; }
  bool canSend() const override { return false; }
  void send(std::span<const std::uint8_t>) override {}
  void stopReceiving() override {}
  std::string backendName() const override { return "none"; }
};

}  // namespace kestrova
