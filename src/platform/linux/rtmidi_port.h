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
  std::size_t start = 0;  // first byte of the message being gathered
  std::uint8_t running = 0;
  bool inSysex = false;
  std::size_t i = 0;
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
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (inSysex) {
      if (b == 0xF7) {
        emit(bytes.subspan(start, i + 1 - start));
        inSysex = false;
        start = ++i;
      } else if (b >= 0x80 && b < 0xF8) {
        emit(bytes.subspan(start, i - start));  // unterminated: as it is
        inSysex = false;
        start = i;
      } else {
        ++i;
      }
      continue;
    }
    if (b >= 0xF8) {  // real-time: a message of its own, wherever it is
      if (i > start) emit(bytes.subspan(start, i - start));
      emit(bytes.subspan(i, 1));
      start = ++i;
      continue;
    }
    if (b >= 0x80) {
      if (i > start) emit(bytes.subspan(start, i - start));
      start = i;
      if (b == 0xF0) {
        inSysex = true;
        ++i;
        continue;
      }
      running = b < 0xF0 ? b : 0;
      const std::size_t n = lengthOf(b);
      if (i + n <= bytes.size() &&
          std::all_of(bytes.begin() + i + 1, bytes.begin() + i + n, [](auto d) { return d < 0x80; })) {
        emit(bytes.subspan(i, n));
        i += n;
        start = i;
      } else {
        ++i;
      }
      continue;
    }
    // Data bytes after a complete message: running status.
    const std::size_t n = running ? lengthOf(running) - 1 : 0;
    if (n && i + n <= bytes.size() &&
        std::all_of(bytes.begin() + i, bytes.begin() + i + n, [](auto d) { return d < 0x80; })) {
      std::uint8_t m[3] = {running, bytes[i], n > 1 ? bytes[i + 1] : std::uint8_t{0}};
      emit(std::span<const std::uint8_t>(m, n + 1));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < bytes.size()) emit(bytes.subspan(start));
}

}  // namespace kestrova
