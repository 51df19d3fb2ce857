#include "reader/project.h"

#include <algorithm>

namespace kestrova {

std::vector<std::string> Project::trackNames() const {
  std::vector<std::string> names;
  names.reserve(tracks.size());
  for (const auto& t : tracks) names.push_back(t.name);
  return names;
}

const Project::Track* Project::track(int n) const {
  for (const auto& t : tracks)
    if (t.n == n) return &t;
  return nullptr;
}

const Project::Track* Project::selectedTrack() const {
  for (const auto& t : tracks)
    if (t.selected) return &t;
  return nullptr;
}

namespace {

// The last change at or before `bar`; the first one for a place before them all.
const Project::Change* changeAt(const std::vector<Project::Change>& changes, double bar) {
  if (changes.empty()) return nullptr;
  auto after = std::upper_bound(changes.begin(), changes.end(), bar,
                                [](double b, const Project::Change& c) { return b < c.bar; });
  return after == changes.begin() ? &changes.front() : &*std::prev(after);
}

}  // namespace

double Project::tempoAt(double bar) const {
  const Change* c = changeAt(changes, bar);
  if (!c) return tempo;
  const auto next = static_cast<std::size_t>(c - changes.data()) + 1;
  if (c->endTempo == c->tempo || next >= changes.size() || bar <= c->bar) return c->tempo;
  // Within a change both the quarters per bar and the ramp's pace over quarters are even, so the tempo moves
  // evenly over bars too.
  const double span = changes[next].bar - c->bar;
  const double fraction = span > 0 ? std::min(1.0, (bar - c->bar) / span) : 0;
  return c->tempo + (c->endTempo - c->tempo) * fraction;
}

const std::string& Project::sigAt(double bar) const {
  const Change* c = changeAt(changes, bar);
  return c ? c->sig : sig;
}

}  // namespace kestrova
