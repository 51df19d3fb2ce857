#pragma once
// Connects the colour sampler to the controller: known colours are painted onto every accepted read, and
// each read asks for a fresh sample, whose news is painted onto the project then current.

#include "controller/controller.h"
#include "reader/track_colors.h"

namespace kestrova {

inline void useTrackColors(Controller& controller, TrackColors& colors) {
  controller.applyColors = [&colors](Project project) {
    colors.apply(project);
    return project;
  };
  controller.lookColors = [&colors](const LogicAX::Layout& layout, std::function<void()> learned) {
    colors.look(layout, std::move(learned));
  };
}

}  // namespace kestrova
