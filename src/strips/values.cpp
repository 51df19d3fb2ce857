/*
 * Pure conversions between raw surface values and what is shown or sent. One table, the fader law,
 * serves both the decibel text and the unity position, so changing a row moves both together.
 */
#include "strips/values.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/rounding.h"
#include "surface/buttons.h"

namespace kestrova {

namespace {

// Rows must stay in ascending `pos`, because the lookups take the first row past a value and
// interpolate from the one before it.
struct LawRow {
  double pos;  // raw value / 128
  double db;
};

// Fader position against decibels; linear in between.
constexpr std::array<LawRow, 33> kLaw{{
    {0, -96.0},  {2, -67.6},  {4, -59.5},  {6, -56.9},  {8, -54.7},  {12, -49.3}, {16, -44.8}, {20, -40.1}, {24, -35.0},
    {28, -32.4}, {32, -29.2}, {36, -25.4}, {40, -21.6}, {44, -18.6}, {48, -16.5}, {52, -14.3}, {56, -12.1}, {60, -9.9},
    {64, -9.0},  {68, -8.1},  {72, -7.2},  {76, -6.3},  {80, -5.4},  {84, -4.3},  {88, -3.0},  {92, -1.7},  {96, -0.4},
    {100, 0.8},  {104, 2.1},  {108, 3.4},  {112, 4.6},  {116, 6.0},  {128, 6.0},
}};

}  // namespace

std::string faderDB(int raw) {
  const double x = raw / 128.0;
  // Raw values below 128 count as the bottom. This also keeps `next` past the first row, so `next
  // - 1` is valid.
  if (x < 1) return "-\u221E";
  auto next = std::find_if(kLaw.begin(), kLaw.end(), [x](const LawRow& r) { return r.pos > x; });
  if (next == kLaw.end()) return "+6.0";
  const LawRow& p0 = *(next - 1);
  const LawRow& p1 = *next;
  const double g = p0.db + (p1.db - p0.db) * (x - p0.pos) / (p1.pos - p0.pos);
  // Catches values that would print as "-0.0": raw 12458 gives about -0.002 dB.
  if (std::fabs(g) < 0.05) return "+0.0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f", g);
  return buf;
}

int unityFader() {
  static const int unity = [] {
    size_t hi = 0;
    while (hi < kLaw.size() && kLaw[hi].db <= 0) ++hi;
    const LawRow& p0 = kLaw[hi - 1];
    const LawRow& p1 = kLaw[hi];
    // Zero lies between 96 (-0.4 dB) and 100 (+0.8 dB): 96 + 4 * 0.4 / 1.2 = 97.33, times 128 and
    // truncated is 12458.
    const double pos = p0.pos + (p1.pos - p0.pos) * (0 - p0.db) / (p1.db - p0.db);
    return static_cast<int>(pos * 128);
  }();
  return unity;
}

std::string automationModeOf(std::span<const std::uint8_t> lights) {
  auto lit = [&](std::uint8_t note) { return note < lights.size() && lights[note] != 0; };
  // The order decides when several lights are lit: read is tested last, so touch with the read
  // light on still reports touch.
  if (lit(button::touch)) return "touch";
  if (lit(button::latch)) return "latch";
  if (lit(button::write)) return "write";
  if (lit(button::trim)) return "trim";
  if (lit(button::readOff)) return "read";
  return "off";
}

std::optional<int> panValue(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '+') s += c;
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stops long digit runs before they overflow `v`; the exact int range is checked once the sign
    // is applied.
    if (v > (1LL << 32)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

double meterFraction(double displayedLevel) {
  if (!(displayedLevel > 0)) return 0.0;  // also NaN
  // Level 6 gives 0.5 and 12 gives 1; higher levels are not capped.
  return roundTo(displayedLevel / 12.0, 2);
}

}  // namespace kestrova
