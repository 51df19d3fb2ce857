#pragma once
// Pure pieces of reading the DAW's window: screen x to bar positions, and what track headers, lanes and
// region help texts say.

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// Nearest sixteenth of a bar when within 0.025 bar of one, else nearest 1/960 bar; halves away from zero.
// Successive reads of an unchanged project then give equal values.
double quantiseBar(double bar);

// The ruler's scale: the start marker's right edge is bar 1.
struct BarScale {
  double origin = 0;
  double pixelsPerBar = 1;
  // The quantised bar position of screen x.
  double bar(double x) const { return quantiseBar((x - origin) / pixelsPerBar + 1); }
};

// "Track 12 “Bass”" → 12: the numeric run right after "Track "; nothing when there is none or it is not a
// plain decimal number that fits.
std::optional<int> trackNumber(std::string_view description);
// The text between the first “ and the last ” after it; else the whole description.
std::string trackName(std::string_view description);
// "midi", "audio", "drummer", "pattern" or "other", from a region's help text.
std::string regionKind(std::string_view help);

}  // namespace kestrova
