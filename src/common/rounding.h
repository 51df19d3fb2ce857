#pragma once

#include <cmath>

namespace kestrova {

// Nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3).
inline long long roundHalfAway(double x) { return std::llround(x); }

// x rounded to `decimals` places: x * 10^k to the nearest integer (halves away from zero), divided by 10^k.
inline double roundTo(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  double scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  return std::round(x * scale) / scale;
}

}  // namespace kestrova
