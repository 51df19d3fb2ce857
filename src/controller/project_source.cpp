// Projects from a reader that follows its DAW by itself (Ardour's): it follows while its DAW is the one found,
// and what it hands over is taken under the rules of window reads, without the colour sampler (such a reader
// knows the colours).

#include "controller/controller.h"

namespace kestrova {

void Controller::followSource() {
  const bool serves = source && daw && dawValue(*daw) == source->dawValue();
  if (serves != followingSource_) {
    followingSource_ = serves;
    pendingSource_.reset();
    source->follow(serves);
  }
  if (pendingSource_ && !strips.mapper.mapping) {
    auto [p, list] = std::move(*pendingSource_);
    pendingSource_.reset();
    projectFromSource(std::move(p), std::move(list));
  }
}

void Controller::projectFromSource(Project p, std::vector<ProjectSource::Marker> list) {
  // The DAW may have gone since the source last looked: its project must not come back after the reset.
  if (!followingSource_ || !daw || dawValue(*daw) != source->dawValue()) return;
  // No new project in the middle of a strip walk; the next tick hands it over.
  if (strips.mapper.mapping) {
    pendingSource_.emplace(std::move(p), std::move(list));
    return;
  }
  if (!believe(p)) return;
  setProject(std::move(p));
  std::vector<Marker> found;
  found.reserve(list.size());
  for (auto& m : list) found.push_back({std::move(m.name), m.bar});
  setMarkers(std::move(found));
}

}  // namespace kestrova
