/*
 * Wires the strip parts together and, on a new track list, discards the old map before scheduling
 * a walk.
 */
#include "strips/strips.h"

#include "platform/main_loop.h"

namespace kestrova {

namespace {

constexpr double kMapAfterChange = 1.5;

}  // namespace

// mapper receives jobs and commands before they are constructed, so its constructor may only store
// those references.
Strips::Strips(StripHost& host)
    : fitting(host),
      activity(host.loop()),
      mapper(host, fitting, activity, jobs, commands),
      jobs(host, fitting, activity, mapper),
      window(host, fitting, jobs),
      commands(host, fitting, activity, jobs, window),
      host_(host) {}

void Strips::trackListChanged(bool hasTracks) {
  jobs.unreachable.clear();
  fitting.stripMap.reset();
  if (hasTracks) host_.after(kMapAfterChange, [this] { mapper.mapStrips(); });
}

}  // namespace kestrova
