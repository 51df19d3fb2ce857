#pragma once
// The two virtual endpoints over RtMidi, on JACK or on the ALSA sequencer.

#include "platform/midi_port.h"

#include <algorithm>
#include <memory>
#include <mutex>

class RtMidiIn;
class RtMidiOut;

namespace kestrova {

class RtMidiPort final : public MidiPort {
 public:
  enum class System { jack, alsa };

  explicit RtMidiPort(System system);
  ~RtMidiPort() override;

  bool open(const std::string& name, Receiver receiver) override;
  bool canSend() const override { return out_ != nullptr; }
  void send(std::span<const std::uint8_t> bytes) override;
  void stopReceiving() override;
  std::string backendName() const override { return system_ == System::jack ? "jack" : "alsa"; }

  // Splits a packet into whole MIDI messages (running status written out), since both
  // systems carry one message per event. Bytes that form no message go out as they are.
  template <class Emit>
  static void splitMessages(std::span<const std::uint8_t> bytes, Emit&& emit);

 private:
  static void onInput(double stamp, std::vector<unsigned char>* message, void* self);

  System system_;
  bool opened_ = false;
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<RtMidiOut> out_;
  std::mutex receiverMutex_;  // the receiver is called on the system's thread
  Receiver receiver_;
};

template <class Emit>
void RtMidiPort::splitMessages(std::span<const std::uint8_t> bytes, Emit&& emit) {
  auto lengthOf = [](std::uint8_t status) -> std::size_t {
    switch (status & 0xF0) {
      case 0xC0:
      case 0xD0:
        return 2;
      case 0xF0:
        return status == 0xF1 || status == 0xF3 ? 2 : status == 0xF2 ? 3 : 1;
      default:
        return 3;
    }
  };
  Bytes pending;  // the message being gathered (or stray data bytes)
  bool inSysex = false;
  std::uint8_t running = 0;
  auto flush = [&] {
    if (!pending.empty()) emit(std::span<const std::uint8_t>(pending));
    pending.clear();
    inSysex = false;
  };
  for (const std::uint8_t b : bytes) {
    if (b >= 0xF8) {  // real-time: may sit inside any message; goes out on its own, first
      emit(std::span<const std::uint8_t>(&b, 1));
      continue;
    }
    if (inSysex) {
      if (b < 0x80) {
        pending.push_back(b);
        continue;
      }
      if (b == 0xF7) {
        pending.push_back(b);
        flush();
        continue;
      }
      flush();  // unterminated: as it is
    }
    if (b >= 0x80) {
      flush();
      pending.push_back(b);
      if (b == 0xF0) {
        inSysex = true;
        continue;
      }
      running = b < 0xF0 ? b : 0;
      if (lengthOf(b) == 1) flush();
      continue;
    }
    if (pending.empty() && running) pending.push_back(running);
    pending.push_back(b);
    if (pending[0] >= 0x80 && pending.size() == lengthOf(pending[0])) flush();
  }
  flush();
}

}  // namespace kestrova
