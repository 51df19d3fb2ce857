/*
 * Three scales meet here: superclock ticks, quarter notes and bars. Text from the session is
 * parsed into a TimePos or TimeSpan; TempoMap turns ticks into quarters through its tempo points,
 * and quarters into bars through its meter points. Each lookup is a binary search for the last
 * point at or before a place, so both lists must stay sorted, and the constructor makes sure
 * neither is empty. changes() merges the two lists into the project's form.
 */
#include "reader/ardour/tempo_map.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrova::ardour {

namespace {

// The whole text must be one decimal number: a minus sign is accepted, but "12x", a leading plus
// or a space gives nothing, as does a value beyond 64 bits.
std::optional<std::int64_t> integer(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Quarter notes per minute of a tempo given in notes of `noteType` per minute.
double quartersPerMinute(double notesPerMinute, int noteType) { return notesPerMinute * 4.0 / noteType; }

}  // namespace

// Prefixed values keep their number untouched, so the sample rate matters just for bare ones. At
// 48000 samples and 282240000 ticks a second, one sample is 5880 ticks, and "48000" becomes
// 282240000.
std::optional<TimePos> parseTimePos(std::string_view text, double sampleRate, double superclocksPerSecond) {
  if (text.empty()) return std::nullopt;
  if (text.front() == 'a' || text.front() == 'b') {
    auto value = integer(text.substr(1));
    if (!value) return std::nullopt;
    return TimePos{text.front() == 'b', *value};
  }
  auto samples = integer(text);
  if (!samples || sampleRate <= 0) return std::nullopt;
  const double ticks = static_cast<double>(*samples) / sampleRate * superclocksPerSecond;
  // The limit lies just under the largest 64-bit integer, about 9.22e18, so the rounding below
  // cannot overflow.
  if (!std::isfinite(ticks) || std::fabs(ticks) > 9e18) return std::nullopt;
  return TimePos{false, static_cast<std::int64_t>(std::llround(ticks))};
}

// Each half is parsed alone and may be in its own domain: "b1920@a0" is one quarter note long and
// starts at tick 0. If either half is unreadable, the whole span is.
std::optional<TimeSpan> parseTimeSpan(std::string_view text, double sampleRate, double superclocksPerSecond) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto length = parseTimePos(text.substr(0, at), sampleRate, superclocksPerSecond);
  auto position = parseTimePos(text.substr(at + 1), sampleRate, superclocksPerSecond);
  if (!length || !position) return std::nullopt;
  return TimeSpan{*length, *position};
}

TempoMap::TempoMap() : TempoMap(kSuperclocksPerSecond, {}, {}) {}

TempoMap::TempoMap(double superclocksPerSecond, std::vector<Tempo> tempos, std::vector<Meter> meters)
    : superclocksPerSecond_(superclocksPerSecond > 0 ? superclocksPerSecond : kSuperclocksPerSecond),
      tempos_(std::move(tempos)),
      meters_(std::move(meters)) {
  // A map must start at the session start; a file whose first point lies later is read as if it did not.
  if (tempos_.empty() || tempos_.front().superclock != 0 || tempos_.front().quarters != 0)
    tempos_.insert(tempos_.begin(), Tempo{});
  // With a point at 0 in both lists, the lookups can fall back on front(). A first meter at
  // quarter 0 is kept even if its bar is not 1.
  if (meters_.empty() || meters_.front().quarters != 0) meters_.insert(meters_.begin(), Meter{});
}

// Both tempos count notes of from.noteType. Going from 120 to 60 quarters a minute over 4
// quarters, the speed falls from 2 to 1 quarters a second, which is -0.25 a second for each
// quarter; perTick brings that down to ticks.
double TempoMap::omegaFor(const Tempo& from, double endNotesPerMinute, double quarters, double superclocksPerSecond) {
  if (endNotesPerMinute == from.notesPerMinute || !(quarters > 0) || endNotesPerMinute <= 0) return 0;
  // Quarters per superclock tick at each end, changing evenly over the quarters between.
  const double perTick = 4.0 / (from.noteType * 60.0 * superclocksPerSecond);
  const double omega = (endNotesPerMinute - from.notesPerMinute) * perTick / quarters;
  return std::isfinite(omega) ? omega : 0;
}

// At 120 with note type 4 this is 2 quarters a second, with note type 8 it is 1, divided by the
// ticks in a second.
double TempoMap::rate(const Tempo& t) const {
  return quartersPerMinute(t.notesPerMinute, t.noteType) / 60.0 / superclocksPerSecond_;
}

const TempoMap::Tempo& TempoMap::tempoAtQuarters(double quarters) const {
  // upper_bound finds the first point strictly later, so a place exactly on a point belongs to
  // that point, and of several points at one place the last wins.
  auto next = std::upper_bound(tempos_.begin(), tempos_.end(), quarters,
                               [](double q, const Tempo& t) { return q < t.quarters; });
  return next == tempos_.begin() ? tempos_.front() : *std::prev(next);
}

const TempoMap::Meter& TempoMap::meterAtQuarters(double quarters) const {
  auto next = std::upper_bound(meters_.begin(), meters_.end(), quarters,
                               [](double q, const Meter& m) { return q < m.quarters; });
  return next == meters_.begin() ? meters_.front() : *std::prev(next);
}

double TempoMap::quarters(const TimePos& pos) const {
  if (pos.beats) return static_cast<double>(pos.value) / kTicksPerBeat;
  return quartersAt(static_cast<double>(pos.value));
}

// Searches by ticks, unlike the other lookups, which search by quarters. expm1 keeps its precision
// when omega times ticks is tiny, where exp(x) - 1 would lose most digits. If a ramp overflows,
// the point's starting speed is used instead.
double TempoMap::quartersAt(double superclock) const {
  auto next = std::upper_bound(tempos_.begin(), tempos_.end(), superclock,
                               [](double s, const Tempo& t) { return s < t.superclock; });
  const Tempo& t = next == tempos_.begin() ? tempos_.front() : *std::prev(next);
  const double ticks = superclock - t.superclock;
  const double r = rate(t);
  if (t.omega == 0) return t.quarters + ticks * r;
  const double q = t.quarters + std::expm1(t.omega * ticks) * r / t.omega;
  return std::isfinite(q) ? q : t.quarters + ticks * r;
}

// The inverse of quartersAt. On the ramp from 120 to 60 over 4 quarters, the end gives x = -0.25 *
// 4 / 2 = -0.5, and log1p(-0.5) / -0.25 is about 2.77 seconds' worth of ticks.
double TempoMap::superclockAt(double quarters) const {
  const Tempo& t = tempoAtQuarters(quarters);
  const double delta = quarters - t.quarters;
  const double r = rate(t);
  if (t.omega == 0) return t.superclock + delta / r;
  // A slowing ramp never reaches a place past where its speed would fall to nothing.
  const double x = std::max(t.omega * delta / r, -1 + 1e-12);
  const double s = t.superclock + std::log1p(x) / t.omega;
  return std::isfinite(s) ? s : t.superclock + delta / r;
}

double TempoMap::bar(double quarters) const {
  const Meter& m = meterAtQuarters(quarters);
  // 6/8 has 3 quarters to a bar, so with a meter at quarter 16 and bar 5, quarter 17.5 is bar 5.5.
  const double quartersPerBar = m.divisions * 4.0 / m.noteValue;
  return m.bar + (quarters - m.quarters) / quartersPerBar;
}

double TempoMap::tempoAt(double quarters) const {
  const Tempo& t = tempoAtQuarters(quarters);
  if (t.omega == 0 || quarters <= t.quarters) return t.notesPerMinute;
  // Speed is linear in quarters, not in time: halfway along a ramp from 120 to 60, it is 90.
  const double r = rate(t) + t.omega * (quarters - t.quarters);
  return r * 60.0 * superclocksPerSecond_ * t.noteType / 4.0;
}

std::vector<Project::Change> TempoMap::changes() const {
  std::vector<double> at;
  for (const auto& t : tempos_) at.push_back(t.quarters);
  for (const auto& m : meters_) at.push_back(m.quarters);
  std::sort(at.begin(), at.end());
  // A tempo and a meter at exactly the same place become one change.
  at.erase(std::unique(at.begin(), at.end()), at.end());
  std::vector<Project::Change> out;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const Meter& m = meterAtQuarters(at[i]);
    Project::Change c;
    c.bar = bar(at[i]);
    c.tempo = tempoAt(at[i]);
    // Takes the tempo just before the next change, since at that place itself the next point's
    // tempo would already apply. The last change has no end and keeps its own tempo.
    c.endTempo = i + 1 < at.size() ? tempoAt(std::nextafter(at[i + 1], at[i])) : c.tempo;
    if (std::fabs(c.endTempo - c.tempo) < 1e-9) c.endTempo = c.tempo;
    c.sig = std::to_string(m.divisions) + "/" + std::to_string(m.noteValue);
    // A renumbering marker can make a later point an earlier bar; the changes stay in bar order.
    if (!out.empty() && c.bar <= out.back().bar) continue;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kestrova::ardour
