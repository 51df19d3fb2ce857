// The controller's view of which tracks are on the strips, recomputed from the LCD on every use.

#include "controller/controller.h"
#include "strips/fit.h"
#include "surface/mcu.h"

namespace kestrova {

bool Controller::abbreviates(std::string_view shortName, std::string_view longName) {
  return kestrova::abbreviates(shortName, longName);
}

std::array<std::string, 8> Controller::stripNames() const { return stripNamesOf(mcu.surface.lcd); }

std::optional<int> Controller::selectedStrip() const { return selectedStripOf(mcu.surface.lights); }

std::vector<Project::Track> Controller::stripTracks() const { return stripTracksOf(project, stripMap, stripFill); }

// The context carries a copy of lastOffset for breaking ties, while OffsetState refers to the
// members themselves, so a fit that succeeds updates lastOffset and may change stripFill here.
std::optional<int> Controller::strictOffset() {
  FitContext context;
  context.names = stripNames();
  context.selectedStrip = selectedStrip();
  if (expectedOffset) context.expected = kestrova::ExpectedOffset{expectedOffset->o, expectedOffset->until};
  context.now = loop.now();
  context.lastOffset = lastOffset;
  return strictOffsetOf(project, context, OffsetState{stripMap, markerMode, lastOffset, stripFill});
}

// A failed fit leaves lastOffset as it was, so the fallback can lag behind strips that have moved
// since.
std::optional<int> Controller::stripOffset() {
  if (auto o = strictOffset()) return o;
  return lastOffset;
}

// Counts from the start of the track list, not from the first strip: position 11 at offset 8 is
// strip 3.
long long Controller::pos(int n) { return stripPosOf(stripTracks(), n, stripMap.has_value()); }

}  // namespace kestrova
