#pragma once
// The queue of per-track jobs that need their track on a strip: one runs at a time, banking the surface
// until the track is on one of the eight strips, then running its action with the strip index.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "strips/strip_host.h"

namespace kestrova {

class ActivityLog;
class StripFitting;
class StripMapper;

class StripJobs {
 public:
  struct StripJob {
    int n = 0;
    bool background = false;
    std::optional<std::string> key;  // a queued job with the same key is replaced
    double at = 0;
    std::function<void(int)> f;
  };

  StripJobs(StripHost& host, StripFitting& fitting, ActivityLog& log, StripMapper& mapper)
      : host_(host), fitting_(fitting), log_(log), mapper_(mapper) {}

  // Queues a job for track n and starts the queue. Background jobs (keeping a track in view) replace each
  // other and wait as long as it takes; foreground jobs (the user's commands) go first and are dropped when
  // they waited more than 3 s.
  void withStrip(int n, bool background, std::optional<std::string> key, std::function<void(int)> f);
  // Starts the next job unless one is running or the strips are being walked.
  void nextStripJob();
  // A walk held the queue up: the jobs that waited for it count their wait from now, not from when they came.
  void walkEnded();

  std::vector<StripJob> stripJobs;
  bool stripMoving = false;
  // Tracks a foreground job could not reach while there was no strip map.
  std::set<int> unreachable;

 private:
  void moveStrips(int n, int tries, std::function<void(std::optional<int>)> done);

  StripHost& host_;
  StripFitting& fitting_;
  ActivityLog& log_;
  StripMapper& mapper_;
};

}  // namespace kestrova
