#include "reader/project.h"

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

}  // namespace kestrova
