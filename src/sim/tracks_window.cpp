/*
 * Builds a scene of tracks and regions, turns it into a project or a canvas, and puts the canvas
 * on the simulated screen. A scene comes either from arranged(), which invents the geometry and
 * colours, or from from(), which joins a read's geometry with a project's colours. Geometry is
 * kept in screen points until paint() makes it relative to the window. Region colours and
 * selection are looked up by track and exact start, so both sides must carry the identical start
 * value.
 */
#include "sim/tracks_window.h"

#include <cmath>

namespace kestrova {

namespace {

constexpr Rgb kChrome{58, 58, 58};
constexpr Rgb kContents{30, 30, 30};
constexpr Rgb kTile{38, 38, 38};
constexpr Rgb kLight{236, 236, 236};
constexpr Rgb kDark{20, 20, 20};

// The DAW writes region names in black on light colours and in white on dark ones.
Rgb labelOn(Rgb fill) { return (fill.r * 299 + fill.g * 587 + fill.b * 114) / 1000 > 140 ? kDark : kLight; }

// Moves a rectangle from screen coordinates to the window's own, which canvas boxes use.
WindowCapture::Frame local(const LogicAX::Rect& r, const WindowCapture::Frame& window) {
  return {r.x - window.x, r.y - window.y, r.width, r.height};
}

// Strong, distinct colours: hues around the circle at high saturation and brightness.
Rgb strong(int i, int count) {
  // Places i on a circle of six sectors; f is the way through its sector, where one channel rises
  // or falls between 40 and 230. For i = 1 of 4, h is 1.5: sector 1, halfway, so red has fallen to
  // 135 with green at 230 and blue at 40. count must not be zero.
  const double h = 6.0 * (i % count) / count;
  const int sector = static_cast<int>(h);
  const double f = h - sector;
  const double v = 230, lo = 40;
  const auto c = [](double x) { return static_cast<std::uint8_t>(x); };
  const double up = lo + (v - lo) * f, down = v - (v - lo) * f;
  switch (sector) {
    case 0:
      return {c(v), c(up), c(lo)};
    case 1:
      return {c(down), c(v), c(lo)};
    case 2:
      return {c(lo), c(v), c(up)};
    case 3:
      return {c(lo), c(down), c(v)};
    case 4:
      return {c(up), c(lo), c(v)};
    default:
      return {c(v), c(lo), c(down)};
  }
}

constexpr double kBarWidth = 40;

}  // namespace

TracksWindowScene TracksWindowScene::arranged(int trackCount, int regionCount, const WindowCapture::Frame& window) {
  TracksWindowScene scene;
  scene.window = window;
  scene.layout.title = "Song.logicx - Tracks";
  const double top = window.y + 80, headerWidth = 240;
  // The 90 points are the 80 above the lanes and 10 left free below them.
  const double laneHeight = trackCount > 0 ? (window.height - 90) / trackCount : 0;
  scene.layout.contents = {window.x + headerWidth, top, window.width - headerWidth - 10, window.height - 90};
  for (int n = 1; n <= trackCount; ++n) {
    const double lane = top + (n - 1) * laneHeight;
    scene.layout.icons[n] = {window.x + 10, lane + laneHeight / 2 - 14, 28, 28};
    scene.tracks[n] = strong(n - 1, trackCount);
  }
  if (trackCount <= 0) return scene;
  // Rounded up so that the fullest lane still fits: 10 regions on 4 tracks need (10 + 3) / 4 = 3
  // slots.
  const int perLane = (regionCount + trackCount - 1) / trackCount;
  const double slot = perLane > 0 ? scene.layout.contents.width / perLane : 0;
  for (int i = 0; i < regionCount; ++i) {
    // Regions are dealt out across the lanes in turn: with 4 tracks, region 5 goes to track 2 as
    // its second one (k = 1).
    const int n = i % trackCount + 1, k = i / trackCount;
    // Whole sixteenths, so that the start survives the reader's quantising unchanged.
    const double x = std::floor(k * slot / (kBarWidth / 16)) * (kBarWidth / 16);
    // Bars count from 1, so x = 100 starts at 1 + 100 / 40 = 3.5.
    const double start = 1 + x / kBarWidth;
    // Rounding down moves a start left by less than 2.5 points, so taking 4 off the slot still
    // leaves a gap before the next region.
    scene.layout.regions.push_back(
        {n, start, {scene.layout.contents.x + x, top + (n - 1) * laneHeight + 1, slot - 4, laneHeight - 2}});
  }
  return scene;
}

Project TracksWindowScene::project() const {
  Project p;
  p.name = "Song";
  for (const auto& [n, square] : layout.icons) {
    Project::Track t;
    t.n = n;
    t.name = "Track " + std::to_string(n);
    t.buttons = true;
    if (auto c = tracks.find(n); c != tracks.end()) t.color = c->second.hex();
    p.tracks.push_back(t);
  }
  for (const auto& r : layout.regions) {
    Project::Region region;
    region.track = r.track;
    region.start = r.start;
    // The reverse of the layout's scale: a frame 120 points wide lasts 3 bars.
    region.end = r.start + r.frame.width / kBarWidth;
    region.name = "Region " + std::to_string(r.track);
    region.kind = "midi";
    // The region's own colour wins, then its track's; with neither, the colour is left as the
    // Region came.
    if (auto c = regions.find({r.track, r.start}); c != regions.end()) {
      region.color = c->second.hex();
    } else if (auto t = tracks.find(r.track); t != tracks.end()) {
      region.color = t->second.hex();
    }
    p.regions.push_back(region);
  }
  return p;
}

TracksWindowScene TracksWindowScene::from(const LogicAX::Layout& layout, const Project& project,
                                          const WindowCapture::Frame& window) {
  TracksWindowScene scene;
  scene.layout = layout;
  scene.window = window;
  for (const auto& t : project.tracks) {
    // Leaving out an unreadable colour, rather than storing black, lets paint() use its fallback.
    if (auto c = Rgb::fromHex(t.color)) scene.tracks[t.n] = *c;
  }
  for (const auto& r : project.regions) {
    if (auto c = Rgb::fromHex(r.color)) scene.regions[{r.track, r.start}] = *c;
  }
  return scene;
}

Canvas TracksWindowScene::paint() const {
  Canvas canvas;
  canvas.background = kChrome;
  // Painted first because later boxes cover earlier ones; regions and icons must come after it.
  canvas.boxes.push_back({local(layout.contents, window), kContents, std::nullopt, "", {}});
  for (const auto& region : layout.regions) {
    // The tile grey remains when neither the region nor its track has a colour.
    Rgb fill = kTile;
    if (auto found = regions.find({region.track, region.start}); found != regions.end()) {
      fill = found->second;
    } else if (auto track = tracks.find(region.track); track != tracks.end()) {
      fill = track->second;
    }
    std::optional<Rgb> outline;
    if (selected.count({region.track, region.start})) outline = kLight;
    canvas.boxes.push_back(
        {local(region.frame, window), fill, outline, "Region " + std::to_string(region.track), labelOn(fill)});
  }
  for (const auto& [track, square] : layout.icons) {
    const auto tile = local(square, window);
    // The three boxes go from back to front. On a 28 point tile the emblem spans 5 to 23 and the
    // light mark 11 to 17, in the centre.
    canvas.boxes.push_back({tile, kTile, std::nullopt, "", {}});
    const auto colour = tracks.find(track);
    // A track without a colour keeps a bare tile, with no emblem or mark.
    if (colour == tracks.end()) continue;
    canvas.boxes.push_back(
        {{tile.x + 5, tile.y + 5, tile.width - 10, tile.height - 10}, colour->second, std::nullopt, "", {}});
    canvas.boxes.push_back({{tile.x + 11, tile.y + 11, 6, 6}, kLight, std::nullopt, "", {}});
  }
  return canvas;
}

void TracksWindowScene::showOn(SimWindowCapture& capture, std::uint32_t id) const {
  capture.show({id, "com.apple.logic10", layout.title, window}, paint());
}

}  // namespace kestrova
