/*
 * Turns the ten characters of the time display into positions counted in bars. SongPos::parse()
 * splits the text into fields, barsOf() makes a fractional bar number of them, and lineBarOf()
 * decides which bar a position counts as. The Controller methods at the end supply the signature
 * at the displayed bar, because the fraction depends on its beats. Without a readable display,
 * posBars() is absent, while signature and tempo are taken at bar 1.
 */
#include "controller/positions.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/float_text.h"
#include "common/text.h"
#include "controller/controller.h"

namespace kestrova {

namespace {

// A decimal integer with an optional sign and nothing else; absent on overflow.
std::optional<int> decimal(std::string_view s) {
  // The sign is taken off by hand because from_chars does not accept a plus. Only one is removed,
  // so "+-5" fails the digit check.
  bool negative = false;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  } else if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) v = -v;
  // Parsing as long long lets the range be checked after the sign is applied, so the smallest int
  // still passes.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<int> field(const std::vector<std::string>& chars, size_t from, size_t to) {
  std::string joined;
  for (size_t i = from; i < to; ++i) joined += chars[i];
  return decimal(trimSpace(joined));
}

}  // namespace

// The widths are 3, 2, 2 and 3: "  4 2 3  1" is bar 4, beat 2, division 3, tick 1. Bar and beat
// are required; an unreadable division or tick becomes 1.
std::optional<SongPos> SongPos::parse(std::string_view text) {
  const std::vector<std::string> chars = graphemes(text);
  if (chars.size() != 10) return std::nullopt;
  auto bar = field(chars, 0, 3);
  auto beat = field(chars, 3, 5);
  if (!bar || !beat) return std::nullopt;
  // Divisions count from 1; a host that writes 0 there (Ardour puts four-digit ticks after the beat) is at the
  // first division, not a quarter beat before the beat.
  int division = field(chars, 5, 7).value_or(1);
  if (division == 0) division = 1;
  return SongPos{*bar, *beat, division, field(chars, 7, 10).value_or(1)};
}

// Only the number before the slash counts: "6/8" gives 6. Text without a readable number gives 4.
double beatsPerBarOf(std::string_view sig) {
  // First non-empty piece before a "/".
  size_t start = 0;
  while (start < sig.size()) {
    size_t slash = sig.find('/', start);
    if (slash == std::string_view::npos) slash = sig.size();
    if (slash > start) {
      std::string_view piece = sig.substr(start, slash - start);
      if (piece.size() > 1 && piece.front() == '+' && piece[1] != '-') piece.remove_prefix(1);
      double v = 0;
      auto [end, ec] = readDouble(piece.data(), piece.data() + piece.size(), v);
      if (ec == std::errc() && end == piece.data() + piece.size() && std::isfinite(v)) return v;
      return 4.0;
    }
    start = slash + 1;
  }
  return 4.0;
}

// Beat, division and tick count from 1; a division is a quarter beat, a tick 1/960. In 4/4, bar 3
// beat 2 division 3 tick 1 is 3 + 1.5 / 4 = 3.375.
double barsOf(const SongPos& p, double beatsPerBar) {
  double inBar = (p.beat - 1.0) + (p.division - 1.0) * 0.25 + (p.tick - 1.0) / 960.0;
  return p.bar + inBar / std::max(beatsPerBar, 1.0);
}

LineBar lineBarOf(const SongPos& pos, double beatsPerBar, bool parked) {
  const bool near = parked && pos.bar < INT_MAX && (pos.bar + 1.0 - barsOf(pos, beatsPerBar)) < 0.125;
  return LineBar{near ? pos.bar + 1 : pos.bar, pos.beat == 1 || near};
}

}  // namespace kestrova

namespace kestrova {

double Controller::beatsPerBar() const { return beatsPerBarOf(sigHere()); }

const std::string& Controller::sigHere() const {
  // The display counts beats of the bar it shows, so that bar's signature reads it.
  const auto p = displayPos();
  return p ? project.sigAt(p->bar) : project.sigAt(1);
}

double Controller::tempoHere() const {
  const auto bars = posBars();
  return project.tempoAt(bars.value_or(1));
}

std::optional<double> Controller::posBars() const {
  auto p = displayPos();
  if (!p) return std::nullopt;
  return barsOf(*p, beatsPerBarOf(project.sigAt(p->bar)));
}

// Without an explicit value, parked means not playing; the jog engine passes true.
LineBar Controller::lineBar(const Pos& p, std::optional<bool> parked) const {
  return lineBarOf(p, beatsPerBarOf(project.sigAt(p.bar)), parked.value_or(!playing()));
}

}  // namespace kestrova
