#pragma once
// Ardour's tempo map as its session file saves it, and the time values the file writes: "a<n>" is audio time in
// superclock ticks, "b<n>" musical time in ticks of a quarter note, a bare number (older files) is samples.
// Positions become bar positions: 1.0 is bar 1 beat 1, the fraction is the fraction of the bar.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::ardour {

// A time value read from the file, in one of its two domains.
struct TimePos {
  bool beats = false;      // musical time
  std::int64_t value = 0;  // superclock ticks, or quarter-note ticks when `beats`
};

constexpr std::int64_t kTicksPerBeat = 1920;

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
    double endNotesPerMinute = 120;  // differs from the start on a ramp
    int noteType = 4;
  };
  struct Meter {
    double quarters = 0;
    int bar = 1;  // the bar it starts (meters start on a bar line)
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
  // The bar position of a place given in quarter notes.
  double bar(double quarters) const;
  double bar(const TimePos& pos) const { return bar(quarters(pos)); }
  // Beats per minute and signature at the session start, as the project shows them.
  double firstTempo() const;
  std::string firstSignature() const;

 private:
  double superclocksPerSecond_ = 282240000;
  std::vector<Tempo> tempos_;
  std::vector<Meter> meters_;
};

}  // namespace kestrova::ardour
