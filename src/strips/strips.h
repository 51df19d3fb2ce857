#pragma once
// The channel strips as one owned piece: which tracks are on the strips, the map walk, the job queue that
// banks the surface, the track and mixer commands, the watch's viewing window and the activity log they
// write to. Each part owns its state; the owner reaches them through here and shows them in its documents.

#include "strips/activity.h"
#include "strips/strip_fitting.h"
#include "strips/strip_host.h"
#include "strips/strip_jobs.h"
#include "strips/strip_mapper.h"
#include "strips/track_commands.h"
#include "strips/viewing_window.h"

namespace kestrova {

class Strips {
 public:
  explicit Strips(StripHost& host);
  Strips(const Strips&) = delete;
  Strips& operator=(const Strips&) = delete;

  // The project's track list changed: the map and what could not be reached no longer hold; walk again
  // shortly, once the DAW has redrawn its strips.
  void trackListChanged(bool hasTracks);

  StripFitting fitting;
  ActivityLog activity;
  StripMapper mapper;
  StripJobs jobs;
  ViewingWindow window;
  TrackCommands commands;

 private:
  StripHost& host_;
};

}  // namespace kestrova
