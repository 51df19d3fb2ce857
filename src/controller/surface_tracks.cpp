// Tracks from the surface: for a DAW that no reader serves, the channels a strip walk passes are the project's
// tracks, and the strip lights keep their mute, solo, rec and selection.

#include <algorithm>

#include "controller/controller.h"
#include "strips/surface_project.h"
#include "surface/mcu.h"

namespace kestrova {

namespace {

// Walks this code starts are at least this far apart (the DAW may have no tracks yet, or keep changing them).
constexpr double kFirstWalkEvery = 10.0;

}  // namespace

bool Controller::surfaceProject() const {
  if (!daw || *daw == DAW::logic) return false;
  return !(readerServes && readerServes());
}

void Controller::surfaceWalked(const std::vector<std::string>& names) {
  fromSurface_ = true;
  setProject(projectFromSurface(project, names));
  fromSurface_ = false;
}

void Controller::followSurface(std::optional<int> offsetNow) {
  if (!surfaceProject() || strips.mapper.mapping || !mcu.online) return;
  if (project.tracks.empty()) {
    const auto names = stripNames();
    const bool shown = std::any_of(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); });
    if (shown && loop.now() - strips.mapper.lastMapped > kFirstWalkEvery) mapStrips();
    return;
  }
  if (!offsetNow) return;
  std::array<int, 8> onStrips{};
  const auto list = stripTracks();
  const auto names = stripNames();
  bool added = false;  // a strip names a channel past the last track
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t index = static_cast<std::size_t>(*offsetNow) + i;
    if (index < list.size()) {
      onStrips[i] = list[index].n;
    } else if (!names[i].empty()) {
      added = true;
    }
  }
  // Fitting passes over strips past the end of the list, so a channel added there is seen here.
  if (added && loop.now() - strips.mapper.lastMapped > kFirstWalkEvery) {
    note("strips show a channel past the last track: walking them again");
    mapStrips();
    return;
  }
  Project lit = withStripLights(project, onStrips, mcu.surface.lights);
  if (!(lit == project)) setProject(std::move(lit));
}

}  // namespace kestrova
