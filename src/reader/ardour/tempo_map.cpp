#include "reader/ardour/tempo_map.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kestrova::ardour {

namespace {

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
  if (!std::isfinite(ticks) || std::fabs(ticks) > 9e18) return std::nullopt;
  return TimePos{false, static_cast<std::int64_t>(std::llround(ticks))};
}

std::optional<TimeSpan> parseTimeSpan(std::string_view text, double sampleRate, double superclocksPerSecond) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto length = parseTimePos(text.substr(0, at), sampleRate, superclocksPerSecond);
  auto position = parseTimePos(text.substr(at + 1), sampleRate, superclocksPerSecond);
  if (!length || !position) return std::nullopt;
  return TimeSpan{*length, *position};
}

TempoMap::TempoMap() : TempoMap(282240000, {}, {}) {}

TempoMap::TempoMap(double superclocksPerSecond, std::vector<Tempo> tempos, std::vector<Meter> meters)
    : superclocksPerSecond_(superclocksPerSecond > 0 ? superclocksPerSecond : 282240000),
      tempos_(std::move(tempos)),
      meters_(std::move(meters)) {
  // A map must start at the session start; a file whose first point lies later is read as if it did not.
  if (tempos_.empty() || tempos_.front().superclock != 0 || tempos_.front().quarters != 0)
    tempos_.insert(tempos_.begin(), Tempo{});
  if (meters_.empty() || meters_.front().quarters != 0 || meters_.front().bar != 1)
    meters_.insert(meters_.begin(), Meter{});
}

double TempoMap::quarters(const TimePos& pos) const {
  if (pos.beats) return static_cast<double>(pos.value) / kTicksPerBeat;
  const double at = static_cast<double>(pos.value);
  auto next =
      std::upper_bound(tempos_.begin(), tempos_.end(), at, [](double s, const Tempo& t) { return s < t.superclock; });
  const Tempo& t = next == tempos_.begin() ? tempos_.front() : *std::prev(next);
  const double seconds = (at - t.superclock) / superclocksPerSecond_;
  const double start = quartersPerMinute(t.notesPerMinute, t.noteType);
  if (t.endNotesPerMinute == t.notesPerMinute || next == tempos_.end()) return t.quarters + seconds * start / 60;
  // On a ramp the tempo moves evenly in time up to the next point, so the quarters grow with the mean tempo.
  const double span = (next->superclock - t.superclock) / superclocksPerSecond_;
  const double end = quartersPerMinute(t.endNotesPerMinute, t.noteType);
  const double fraction = span > 0 ? std::clamp(seconds / span, 0.0, 1.0) : 0;
  const double tempoHere = start + (end - start) * fraction;
  return t.quarters + seconds * (start + tempoHere) / 2 / 60;
}

double TempoMap::bar(double quarters) const {
  auto next = std::upper_bound(meters_.begin(), meters_.end(), quarters,
                               [](double q, const Meter& m) { return q < m.quarters; });
  const Meter& m = next == meters_.begin() ? meters_.front() : *std::prev(next);
  const double quartersPerBar = m.divisions * 4.0 / m.noteValue;
  return m.bar + (quarters - m.quarters) / quartersPerBar;
}

double TempoMap::firstTempo() const {
  const Tempo& t = tempos_.front();
  // The surface and the watch count beats of the signature's note value.
  return t.notesPerMinute * meters_.front().noteValue / t.noteType;
}

std::string TempoMap::firstSignature() const {
  return std::to_string(meters_.front().divisions) + "/" + std::to_string(meters_.front().noteValue);
}

}  // namespace kestrova::ardour
