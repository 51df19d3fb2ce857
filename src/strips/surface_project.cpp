#include "strips/surface_project.h"

#include <algorithm>

#include "surface/buttons.h"

namespace kestrova {

namespace {

bool blank(const std::string& s) { return s.empty(); }

// The longest run at the start of the last page that repeats the end of the page before; 0 when the last page
// shows the end (blank strips: a host that moves whole banks repeats nothing, whatever the names).
std::size_t longestRepeat(const std::vector<StripNames>& pages) {
  if (pages.size() < 2 || std::any_of(pages.back().begin(), pages.back().end(), blank)) return 0;
  const StripNames& last = pages.back();
  const StripNames& prev = pages[pages.size() - 2];
  for (std::size_t g = 7; g > 0; --g)
    if (std::none_of(last.begin(), last.begin() + g, blank) &&
        std::equal(last.begin(), last.begin() + g, prev.end() - g))
      return g;
  return 0;
}

}  // namespace

bool lastMoveInDoubt(const std::vector<StripNames>& pages) {
  const std::size_t g = longestRepeat(pages);
  if (g == 0) return false;
  // Distinct channels repeat only where the move fell short; a name that recurs among the channels even so
  // could have made the repeat by itself.
  std::vector<std::string> seen(pages[pages.size() - 2].begin(), pages[pages.size() - 2].end());
  seen.insert(seen.end(), pages.back().begin() + static_cast<std::ptrdiff_t>(g), pages.back().end());
  std::sort(seen.begin(), seen.end());
  return std::adjacent_find(seen.begin(), seen.end()) != seen.end();
}

std::vector<std::string> surfaceChannelNames(const std::vector<StripNames>& pages, std::optional<std::size_t> counted) {
  std::vector<std::string> names;
  if (pages.empty()) return names;
  const std::size_t overlap = std::min<std::size_t>(counted.value_or(longestRepeat(pages)), 8);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::size_t from = i + 1 == pages.size() ? overlap : 0;
    for (std::size_t k = from; k < pages[i].size(); ++k)
      if (!pages[i][k].empty()) names.push_back(pages[i][k]);
  }
  return names;
}

Project projectFromSurface(const Project& old, const std::vector<std::string>& names) {
  Project p = old;
  p.tracks.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    Project::Track t;
    if (i < old.tracks.size() && old.tracks[i].name == names[i]) t = old.tracks[i];
    t.n = static_cast<int>(i) + 1;
    t.name = names[i];
    t.buttons = true;  // its mute, solo and rec are known: kept from the lights, also while it is off the strips
    p.tracks.push_back(std::move(t));
  }
  return p;
}

Project withStripLights(Project p, const std::array<int, 8>& onStrips, std::span<const std::uint8_t, 128> lights) {
  bool anySelected = false;
  for (int i = 0; i < 8; ++i)
    if (onStrips[static_cast<std::size_t>(i)] != 0 && lights[button::select1 + i] != 0) anySelected = true;
  for (auto& t : p.tracks) {
    const auto it = std::find(onStrips.begin(), onStrips.end(), t.n);
    if (it == onStrips.end() || t.n == 0) {
      if (anySelected) t.selected = false;
      continue;
    }
    const int i = static_cast<int>(it - onStrips.begin());
    t.mute = lights[button::mute1 + i] == button::litMute;
    t.solo = lights[button::solo1 + i] != 0;
    t.rec = lights[button::recArm1 + i] != 0;
    t.selected = lights[button::select1 + i] != 0;
  }
  return p;
}

}  // namespace kestrova
