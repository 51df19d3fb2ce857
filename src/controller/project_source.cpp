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
  // The source can stop knowing the DAW's project (a session it cannot be sure of): the surface takes over from
  // an empty project, and the source's next project replaces the surface's.
  const bool served = followingSource_ && source->serving();
  if (served != sourceServed_) {
    sourceServed_ = served;
    if (followingSource_) {
      note(served ? "the project comes from the DAW's reader"
                  : "the project comes from the surface: " + source->status());
      if (!served) {
        pendingSource_.reset();
        setProject(Project{});
        setMarkers({});
      }
    }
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
  sourceServed_ = true;  // a source that delivers serves (the tick may not have looked yet)
  // No new project in the middle of a strip walk; the next tick hands it over.
  if (strips.mapper.mapping) {
    pendingSource_.emplace(std::move(p), std::move(list));
    return;
  }
  if (!believe(p)) return;
  setProject(std::move(p));
  std::vector<Marker> found;
  found.reserve(list.size());
  for (auto& m : list) found.push_back({std::move(m.name), m.bar, m.end});
  setMarkers(std::move(found));
}

}  // namespace kestrova
