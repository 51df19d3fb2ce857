#pragma once
// Which MIDI system carries the two virtual endpoints, and opening it.

#include "platform/midi_port.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

enum class MidiApi { automatic, jack, alsa, none };

// "jack", "alsa", "none", or "auto"/"" for automatic; nothing for anything else.
std::optional<MidiApi> parseMidiApi(std::string_view text);
// From KESTROVA_MIDI; automatic when unset or not understood.
MidiApi midiApiFromEnvironment();
// Whether a JACK server is running that we may join (never starts one).
bool jackServerRunning();
// Whether the ALSA sequencer can be opened.
bool alsaSequencerAvailable();

struct OpenedMidi {
  std::unique_ptr<MidiPort> port;  // never null; an inert port when there is no MIDI system
  MidiApi api = MidiApi::none;     // what was chosen
  // One line for the person running the program when there is no MIDI system (empty otherwise).
  std::string notice;
};

// Automatic: JACK when a server runs, else the ALSA sequencer, else none. An explicit
// choice that cannot be had gives no MIDI (and a notice) rather than another system.
// The port is not opened yet: MCU::start() does that.
OpenedMidi openMidiPort(MidiApi api);

}  // namespace kestrova
