#include "platform/linux/rtmidi_port.h"

#include <RtMidi.h>

namespace kestrova {

namespace {

// RtMidi reports through this instead of printing or throwing; a failed call leaves the
// endpoint missing, which the port reports through canSend().
void ignoreError(RtMidiError::Type, const std::string&, void*) {}

RtMidi::Api apiOf(RtMidiPort::System system) {
  return system == RtMidiPort::System::jack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
}

}  // namespace

RtMidiPort::RtMidiPort(System system) : system_(system) {}

RtMidiPort::~RtMidiPort() {
  stopReceiving();
  // Closing the input waits for the system's thread to leave our callback, which uses
  // members that would otherwise be gone first.
  in_.reset();
  out_.reset();
}

bool RtMidiPort::open(const std::string& name, Receiver receiver) {
  if (opened_) return canSend();
  opened_ = true;
  {
    std::lock_guard lock(receiverMutex_);
    receiver_ = std::move(receiver);
  }
  try {
    auto out = std::make_unique<RtMidiOut>(apiOf(system_), name);
    out->setErrorCallback(ignoreError, nullptr);
    out->openVirtualPort(name);
    out_ = std::move(out);
  } catch (const RtMidiError&) {
    out_.reset();
  }
  try {
    auto in = std::make_unique<RtMidiIn>(apiOf(system_), name, 1024);
    in->setErrorCallback(ignoreError, nullptr);
    in->ignoreTypes(false, false, false);  // SysEx carries the handshake and the LCD
    in->setCallback(&RtMidiPort::onInput, this);
    in->openVirtualPort(name);
    in_ = std::move(in);
  } catch (const RtMidiError&) {
    in_.reset();
  }
  return canSend();
}

void RtMidiPort::send(std::span<const std::uint8_t> bytes) {
  if (!out_ || bytes.empty()) return;
  splitMessages(bytes, [this](std::span<const std::uint8_t> m) {
    try {
      out_->sendMessage(m.data(), m.size());
    } catch (const RtMidiError&) {
    }
  });
}

void RtMidiPort::stopReceiving() {
  std::lock_guard lock(receiverMutex_);
  receiver_ = nullptr;
}

void RtMidiPort::onInput(double, std::vector<unsigned char>* message, void* self) {
  auto* port = static_cast<RtMidiPort*>(self);
  if (!message || message->empty()) return;
  std::lock_guard lock(port->receiverMutex_);
  if (port->receiver_) port->receiver_(Bytes(message->begin(), message->end()));
}

}  // namespace kestrova
