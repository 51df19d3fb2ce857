#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

// A song position read off the ten-character time display in bars-and-beats mode.
// Nested in Controller as Controller::Pos.
struct SongPos {
  int bar = 1;
  int beat = 1;
  int division = 1;
  int tick = 1;

  bool operator==(const SongPos&) const = default;

  // Characters 0-2 bar, 3-4 beat, 5-6 division, 7-9 tick; bar and beat are required,
  // a blank division or tick reads as 1, and so does a division of 0. Anything but exactly ten characters is no
  // position.
  static std::optional<SongPos> parse(std::string_view text);
};

// Beats per bar from a signature text such as "6/8"; 4 when it does not parse.
double beatsPerBarOf(std::string_view sig);

// The position as a fractional bar number. A division counts as a quarter beat and a
// tick as 1/960 beat whatever the display's division setting.
double barsOf(const SongPos& pos, double beatsPerBar);

struct LineBar {
  int bar = 1;
  bool onLine = false;
  bool operator==(const LineBar&) const = default;
};

// The bar a position belongs to for bar-by-bar commands: a parked position less than an
// eighth of a bar before the next bar line counts as that bar line.
LineBar lineBarOf(const SongPos& pos, double beatsPerBar, bool parked);

}  // namespace kestrova
