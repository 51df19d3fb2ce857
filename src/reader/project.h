#pragma once

#include <string>
#include <vector>

namespace kestrova {

// One picture of the open project as the reader saw it. Plain values: copied freely,
// compared field by field with no tolerance, so any visible change counts as a change.
struct Project {
  struct Track {
    int n = 0;  // the DAW's track number, from 1
    std::string name;
    bool mute = false;
    bool solo = false;
    bool rec = false;
    bool input = false;
    bool selected = false;
    std::string kind;      // kind of the track's first region, or empty
    std::string color;     // "RRGGBB", or empty until sampled
    bool buttons = false;  // the header showed checkboxes; otherwise mute/solo/rec/input were not read

    bool operator==(const Track&) const = default;
  };

  struct Region {
    int track = 0;
    double start = 0;  // bar positions: 1.0 is the first beat of bar 1
    double end = 0;
    std::string name;
    std::string kind;  // "midi", "audio", "drummer", "pattern" or "other"
    bool muted = false;
    std::string color;

    bool operator==(const Region&) const = default;
  };

  // From `bar` on, up to the next change, the tempo and signature are these. A DAW that saves its tempo map
  // gives them (Ardour); without any, `tempo` and `sig` hold throughout.
  struct Change {
    double bar = 1;
    double tempo = 120;     // at `bar`
    double endTempo = 120;  // just before the next change: differs on a ramp, which runs evenly between the two
    std::string sig = "4/4";

    bool operator==(const Change&) const = default;
  };

  std::string name;
  std::vector<Track> tracks;
  std::vector<Region> regions;
  double cycleStart = 1;
  double cycleEnd = 1;
  double end = 129;
  double tempo = 120;
  std::string sig = "4/4";
  std::string key;
  std::vector<Change> changes;  // in bar order

  bool operator==(const Project&) const = default;

  // The tempo and signature at a bar position: those of the last change at or before it.
  double tempoAt(double bar) const;
  const std::string& sigAt(double bar) const;

  // Track names in order; a change of this list means the strips must be mapped again.
  std::vector<std::string> trackNames() const;
  // The first track with number n, or nullptr.
  const Track* track(int n) const;
  // The first track whose `selected` flag is set, or nullptr.
  const Track* selectedTrack() const;
};

}  // namespace kestrova
