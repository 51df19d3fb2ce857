#pragma once
// The DAW's Tracks window as the screen shows it, for the simulated window capture: painted from the geometry
// a read reports (region frames, icon squares, the contents area) and a colour per track and region. Regions
// carry their name in a dark or light label and selected ones a light outline, on the dark backgrounds the
// DAW draws; icons are a coloured emblem with a light mark on a dark tile.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "reader/logic_ax.h"
#include "reader/project.h"
#include "sim/sim_window_capture.h"

namespace kestrova {

struct TracksWindowScene {
  using RegionId = std::pair<int, double>;  // track and start, as regions are known across reads

  LogicAX::Layout layout;
  WindowCapture::Frame window;  // the window's frame on screen, in points
  std::map<int, Rgb> tracks;
  std::map<RegionId, Rgb> regions;  // a region not listed is painted in its track's colour
  std::set<RegionId> selected;

  // Colours from a project as the watch would show them ("RRGGBB" texts; empty or malformed ones are left
  // out), over the geometry of the read that produced it.
  static TracksWindowScene from(const LogicAX::Layout& layout, const Project& project,
                                const WindowCapture::Frame& window);

  // A plausible window: a header column with one icon per track, lanes of equal height to its right, and
  // `regionCount` regions spread over the lanes in turn, every track and region in a strong colour of its own
  // (a track's regions share its colour). One bar is 40 points wide.
  static TracksWindowScene arranged(int trackCount, int regionCount, const WindowCapture::Frame& window);
  // The project such a window shows, with the colours the watch should see.
  Project project() const;

  Canvas paint() const;
  // Shows the scene as the DAW's window `id`, titled like the layout.
  void showOn(SimWindowCapture& capture, std::uint32_t id = 1) const;
};

}  // namespace kestrova
