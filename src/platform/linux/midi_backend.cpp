/*
 * Chooses the MIDI system and opens a port on it. The choice comes from text or the environment;
 * an automatic one is settled by probes that briefly open a client, JACK before ALSA. Where no
 * system can be used, the caller still gets a port object, a null one, with a notice for the user.
 */
#include "platform/linux/midi_backend.h"

#include "platform/linux/rtmidi_port.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdlib>

namespace kestrova {

namespace {

// These two handlers discard a library's messages while it is being probed.
void quiet(const char*) {}

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

// Matching is exact and case-sensitive: "jack" is accepted, "JACK" gives nullopt, which keeps an
// unknown word distinct from "none".
std::optional<MidiApi> parseMidiApi(std::string_view text) {
  if (text.empty() || text == "auto") return MidiApi::automatic;
  if (text == "jack") return MidiApi::jack;
  if (text == "alsa") return MidiApi::alsa;
  if (text == "none") return MidiApi::none;
  return std::nullopt;
}

MidiApi midiApiFromEnvironment() {
  const char* value = std::getenv("KESTROVA_MIDI");
  if (!value) return MidiApi::automatic;
  // An unknown word is treated like an unset variable: "jak" ends up as automatic.
  return parseMidiApi(value).value_or(MidiApi::automatic);
}

bool jackServerRunning() {
  // libjack prints its own complaints when no server answers; a probe should not.
  jack_set_error_function(quiet);
  // Both handlers are process-wide and stay set after this function returns, unlike the ALSA one
  // below.
  jack_set_info_function(quiet);
  jack_status_t status{};
  // Without JackNoStartServer the probe could itself launch a server and then report it as
  // running.
  jack_client_t* client = jack_client_open("Kestrova probe", JackNoStartServer, &status);
  if (!client) return false;
  jack_client_close(client);
  return true;
}

bool alsaSequencerAvailable() {
  // alsa-lib reports a missing /dev/snd/seq on standard error; the probe's answer is enough.
  snd_lib_error_set_handler(quietAlsa);
  snd_seq_t* seq = nullptr;
  const bool ok = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) >= 0;
  if (ok) snd_seq_close(seq);
  // Null brings back alsa-lib's default handler, so later errors are printed again.
  snd_lib_error_set_handler(nullptr);
  return ok;
}

OpenedMidi openMidiPort(MidiApi api) {
  OpenedMidi out;
  static constexpr const char* kHelp =
      "start a JACK server (or PipeWire's JACK) or load the ALSA sequencer (modprobe snd-seq), then restart; "
      "KESTROVA_MIDI=jack|alsa picks one.";
  if (api == MidiApi::automatic) {
    if (jackServerRunning()) {
      api = MidiApi::jack;
    } else if (alsaSequencerAvailable()) {
      api = MidiApi::alsa;
    } else {
      out.port = std::make_unique<NullMidiPort>();
      out.notice = std::string(
                       "No MIDI system found (no JACK server, no ALSA sequencer): the DAW cannot see the "
                       "Kestrova surface. To fix, ") +
                   kHelp;
      return out;
    }
  }
  if (api == MidiApi::none) {
    out.port = std::make_unique<NullMidiPort>();
    out.notice = "MIDI is off (KESTROVA_MIDI=none or --midi=none): the DAW cannot see the Kestrova surface.";
    return out;
  }
  // An explicit choice gets no fallback: with "alsa" asked for and only JACK running, the result
  // is the null port and a notice. After an automatic choice this probes the same system a second
  // time.
  const bool available = api == MidiApi::jack ? jackServerRunning() : alsaSequencerAvailable();
  if (!available) {
    out.port = std::make_unique<NullMidiPort>();
    out.notice = api == MidiApi::jack ? std::string(
                                            "No JACK server is running: the DAW cannot see the Kestrova "
                                            "surface. To fix, start JACK, or choose KESTROVA_MIDI=alsa.")
                                      : std::string(
                                            "The ALSA sequencer cannot be opened: the DAW cannot see the "
                                            "Kestrova surface. To fix, modprobe snd-seq, or choose "
                                            "KESTROVA_MIDI=jack.");
    return out;
  }
  // Set on this path alone; the null-port returns leave the field at its default.
  out.api = api;
  out.port = std::make_unique<RtMidiPort>(api == MidiApi::jack ? RtMidiPort::System::jack : RtMidiPort::System::alsa);
  return out;
}

}  // namespace kestrova
