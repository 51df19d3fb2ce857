#pragma once
// Ardour's tempo map as its session file saves it, and the time values the file writes: "a<n>" is audio time in
// superclock ticks, "b<n>" musical time in ticks of a quarter note, a bare number (older files) is samples.
// Positions become bar positions: 1.0 is bar 1 beat 1, the fraction is the fraction of the bar.
//
// A ramp changes its speed evenly over quarter notes, as Ardour computes it: with `omega` the change of quarters
// per superclock tick for each quarter note, the quarters after d ticks are expm1(omega d) / (omega scpqn). A point
// whose omega is 0 keeps its own tempo up to the next one, whatever its end tempo says.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/project.h"

namespace kestrova::ardour {

// A time value read from the file, in one of its two domains.
struct TimePos {
  bool beats = false;      // musical time
  std::int64_t value = 0;  // superclock ticks, or quarter-note ticks when `beats`
};

constexpr std::int64_t kTicksPerBeat = 1920;
constexpr double kSuperclocksPerSecond = 282240000;

// "a123", "b456" or "789" (samples, converted with `sampleRate` and `superclocksPerSecond`); nothing for
// anything else, including values that do not fit.
std::optional<TimePos> parseTimePos(std::string_view text, double sampleRate, double superclocksPerSecond);
// Ardour 7 writes a length as "<length>@<position>"; the two halves.
struct TimeSpan {
  TimePos length;
  TimePos position;
};
std::optional<TimeSpan> parseTimeSpan(std::string_view text, double sampleRate, double superclocksPerSecond);

class TempoMap {
 public:
  struct Tempo {
    double superclock = 0;  // where it starts
    double quarters = 0;    // the same place in quarter notes
    double notesPerMinute = 120;
    int noteType = 4;
    double omega = 0;  // 0: constant up to the next tempo
  };
  struct Meter {
    double quarters = 0;
    double bar = 1;  // its bar position: the bar number Ardour counts from here (a BBT marker may renumber)
    int divisions = 4;
    int noteValue = 4;
  };

  // The map of an empty session: 120 quarter notes a minute in 4/4 from the start.
  TempoMap();
  // Points must be in time order; anything missing or unusable leaves the defaults.
  TempoMap(double superclocksPerSecond, std::vector<Tempo> tempos, std::vector<Meter> meters);

  double superclocksPerSecond() const { return superclocksPerSecond_; }
  // Quarter notes from the session start to `pos`.
  double quarters(const TimePos& pos) const;
  double quartersAt(double superclock) const;
  // Superclock ticks from the session start to a place given in quarter notes.
  double superclockAt(double quarters) const;
  // The bar position of a place given in quarter notes.
  double bar(double quarters) const;
  double bar(const TimePos& pos) const { return bar(quarters(pos)); }
  // Notes of the tempo's own note type a minute, as Ardour shows the tempo, at a place in quarter notes.
  double tempoAt(double quarters) const;
  // Where tempo or signature change, as the project carries them; the first starts at bar 1.
  std::vector<Project::Change> changes() const;

  // The ramp's omega that takes `from` to `endNotesPerMinute` over `quarters` quarter notes; 0 when there is
  // nothing to ramp.
  static double omegaFor(const Tempo& from, double endNotesPerMinute, double quarters, double superclocksPerSecond);

 private:
  const Tempo& tempoAtQuarters(double quarters) const;
  const Meter& meterAtQuarters(double quarters) const;
  // Quarter notes per superclock tick at the start of `t`.
  double rate(const Tempo& t) const;

  double superclocksPerSecond_ = kSuperclocksPerSecond;
  std::vector<Tempo> tempos_;
  std::vector<Meter> meters_;
};

}  // namespace kestrova::ardour
