#pragma once
// A small stand-in for a DAW acting as Mackie Control host, on the far side of the in-memory MIDI port.
// It answers the handshake, keeps a song position and shows it on the time display, lights the transport
// buttons it is asked to press, moves one bar per jog detent, jumps between its markers, shows track names
// (or marker names in marker mode) on the LCD and banks through its mixer channels: each channel's Rec, Solo,
// Mute and Select lights, fader, pan and automation mode follow the surface's presses and moves. Everything it
// sends goes out `latency` seconds after the message that caused it, like a real host.
//
// Use: SimDAW daw(loop); MCU mcu(loop, daw.port()); ... the DAW hears whatever the MCU sends.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/main_loop.h"
#include "platform/midi_port.h"
#include "sim/memory_midi.h"

namespace kestrova {

class SimDAW {
 public:
  struct Marker {
    double bar = 1;  // bar position, 1.0 = first beat of bar 1
    std::string name;
  };
  // One mixer channel. A hidden channel (a folder track, say) has no strip: the surface banks past it.
  struct Channel {
    std::string name;
    bool hidden = false;
    bool rec = false;
    bool input = false;  // input monitoring: Shift with the strip's Rec button
    bool solo = false;
    bool mute = false;
    bool selected = false;
    int fader = 0;                   // 14-bit position
    int pan = 0;                     // -64 (left) to +63
    std::string automation = "off";  // "off", "read", "touch", "latch", "write" or "trim"
    bool operator==(const Channel&) const = default;
  };
  struct Press {
    std::uint8_t note = 0;
    std::vector<std::uint8_t> held;  // other buttons down at the time, in note order
    bool operator==(const Press&) const = default;
  };

  explicit SimDAW(MainLoop& loop);
  ~SimDAW();
  SimDAW(const SimDAW&) = delete;
  SimDAW& operator=(const SimDAW&) = delete;

  // The surface's MIDI port: sends reach this DAW; what the DAW sends arrives on the port's input.
  MidiPort& port() { return port_; }
  MemoryMidiPort& memory() { return memory_; }
  const MemoryMidiPort& memory() const { return memory_; }

  // Answer host connection queries (true by default). Off: the DAW stays silent until connect().
  bool answerGreeting = true;
  double latency = 0.002;
  double tempo = 120;   // beats per minute, for playback
  int beatsPerBar = 4;  // for the time display

  // Sends the whole surface state now (as after a handshake): lights, time display, LCD.
  void connect();
  // Tells the surface to go offline.
  void goOffline();

  // Song position in beats from the start of bar 1.
  double positionBeats() const { return beats_; }
  // Moves the song position and shows it (as if the user clicked in the ruler).
  void setPosition(int bar, int beat = 1, int division = 1, int tick = 1);
  void setPositionBars(double bars);
  int bar() const;
  bool playing() const { return playing_; }
  bool recording() const { return recording_; }

  // Shows text in place of the position (an alert, for example); restored by the next position update.
  void showTimeText(const std::string& tenChars);
  void showSmpte(bool on);  // the display mode lights; in SMPTE mode the display shows a time code

  void setLight(std::uint8_t note, std::uint8_t value);
  std::uint8_t light(std::uint8_t note) const { return lights_[note & 0x7F]; }

  // Channels the surface banks through, all visible, everything else at rest.
  void setChannels(std::vector<std::string> names);
  void setMixer(std::vector<Channel> channels);
  const std::vector<Channel>& channels() const { return channels_; }
  // Replaces one channel (as if the user changed it in the DAW) and shows the change.
  void setChannel(int index, Channel channel);
  // Selects channel `index` alone, as a click on its track header does.
  void select(int index);
  // Index among the visible channels of the one on the first strip. Banks move by eight, and by fewer at
  // the ends unless `wholeBanks` is set; then Bank Left/Right stop where a whole bank does not fit, while
  // Channel Left/Right still move.
  int offset() const { return offset_; }
  void setOffset(int offset);
  bool wholeBanks = false;
  // Bank Right moves on by eight while a channel lies past the strips, showing blank strips after the last one,
  // as Ardour does (Channel Right still stops at the last full page).
  bool blankEnd = false;
  // Lights each bank and channel button while it is held and lets it go once the press has acted, as Ardour
  // answers them.
  bool answersPresses = false;
  // Bank moves whose names the DAW paints in two goes, the left four `paintLate` seconds after the right four, as a
  // host does under load; a negative count means every bank move.
  int latePaints = 0;
  double paintLate = 0;
  // What a strip shows for a channel name: the name when it fits six characters, else an abbreviation
  // (spaces, then lower-case vowels from the end, dropped; then cut to six).
  static std::string stripLabel(const std::string& name);
  // Writes an LCD line (0 upper, 1 lower) from a position, as the DAW's own text.
  void writeLCD(int position, const std::string& text);
  // Level meter reading for a strip (0..12).
  void meter(int strip, int level);

  std::vector<Marker> markers;                      // kept in order of position
  bool markersWrap = false;                         // a jump past the last marker lands on the first
  std::vector<Press> presses;                       // every button press the surface made, in order
  int jogSteps = 0;                                 // detents received, either way
  std::vector<std::vector<std::uint8_t>> received;  // every message the surface sent
  // A DAW built on this one answers a released button first; true means it was handled.
  std::function<bool(std::uint8_t note)> onButton;
  // Whether a button is held down on the surface right now.
  bool isDown(std::uint8_t note) const { return down(note); }

 private:
  void moveTo(int offset);
  void heard(std::span<const std::uint8_t> bytes);
  void handle(std::span<const std::uint8_t> message);
  void act(std::uint8_t note);
  void jog(bool forward);
  void jumpMarker(bool forward);
  void startPlaying();
  void stopPlaying();
  void toggleMarkerMode();
  void showPosition();
  void showLCD();
  void showStrips();
  void showStripLights();
  void showPan(int strip);
  void showAutomation();
  void bank(int by);
  Channel* onStrip(int strip);
  Channel* selectedChannel();
  void send(std::vector<std::uint8_t> bytes);
  void sendLight(std::uint8_t note);
  bool down(std::uint8_t note) const { return held_.count(note) > 0; }

  class Port;
  MainLoop& loop_;
  MemoryMidiPort memory_;
  std::unique_ptr<Port> portImpl_;
  MidiPort& port_;
  std::set<std::uint8_t> held_;
  std::set<std::uint8_t> usedAsModifier_;
  std::array<std::uint8_t, 128> lights_{};
  double beats_ = 0;
  bool playing_ = false;
  bool recording_ = false;
  bool smpte_ = false;
  bool markerMode_ = false;
  std::optional<std::string> timeText_;
  std::vector<Channel> channels_;
  std::vector<int> visible_;  // indices of the channels that have strips
  int offset_ = 0;
  bool banking_ = false;
  std::array<std::uint8_t, 112> lcd_;
  Repeating transport_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrova
