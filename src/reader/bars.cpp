/*
 * Small conversions from what the window shows to project values: bar positions are snapped to a
 * grid, and descriptions and help texts are taken apart for track numbers, names and region kinds.
 * The functions are independent and keep no state.
 */
#include "reader/bars.h"

#include <cmath>
#include <limits>

#include <utf8proc.h>

#include "common/text.h"

namespace kestrova {

// Sixteenths of a bar win when closer than 0.025: 2.26 becomes 2.25. Otherwise the grid is 1/960
// of a bar: 2.28 is 0.03 away from 2.25 and becomes 2189/960, about 2.2802.
double quantiseBar(double bar) {
  const double sixteenth = std::round(bar * 16) / 16;
  if (std::abs(bar - sixteenth) < 0.025) return sixteenth;
  return std::round(bar * 960) / 960;
}

namespace {

bool isNumeric(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<int> trackNumber(std::string_view description) {
  constexpr std::string_view prefix = "Track ";
  if (!description.starts_with(prefix)) return std::nullopt;
  const std::u32string rest = utf8Decode(description.substr(prefix.size()));
  long long n = 0;
  std::size_t digits = 0;
  bool plain = true;
  for (char32_t c : rest) {
    if (!isNumeric(c)) break;
    ++digits;
    // Numerals such as "½" or Arabic-Indic digits belong to the run but do not read as a decimal number.
    if (c < U'0' || c > U'9') {
      plain = false;
      continue;
    }
    n = n * 10 + (c - U'0');
    // Once the number exceeds an int it stays rejected, and resetting n keeps a long run of digits
    // from overflowing it.
    if (n > std::numeric_limits<int>::max()) plain = false;
    if (!plain) n = 0;
  }
  if (digits == 0 || !plain) return std::nullopt;
  return static_cast<int>(n);
}

std::string trackName(std::string_view description) {
  constexpr std::string_view open = "\u201C", close = "\u201D";
  const auto first = description.find(open);
  if (first == std::string_view::npos) return std::string(description);
  const auto from = first + open.size();
  // Searching from the end keeps a name that itself contains closing quotes whole. Without a
  // proper pair, the full description serves as the name.
  const auto last = description.rfind(close);
  if (last == std::string_view::npos || last < from) return std::string(description);
  return std::string(description.substr(from, last - from));
}

// The order decides when several words occur: a help text with both "MIDI region" and "Pattern" is
// "midi".
std::string regionKind(std::string_view help) {
  auto has = [&](std::string_view word) { return help.find(word) != std::string_view::npos; };
  if (has("MIDI region")) return "midi";
  if (has("Audio region") || has("Take")) return "audio";
  if (has("Drummer") || has("Session Player")) return "drummer";
  if (has("Pattern")) return "pattern";
  return "other";
}

}  // namespace kestrova
