#pragma once
// The strip map: which project tracks the surface banks through, in its order. Found by walking the bank from
// its first channel to its last, reading the eight strip names at every stop and lining them up with the
// project's track names. Also the check that walks again when the strips stop fitting the map.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "strips/fit.h"
#include "strips/strip_host.h"

namespace kestrova {

class ActivityLog;
class StripFitting;
class StripJobs;
class TrackCommands;

class StripMapper {
 public:
  StripMapper(StripHost& host, StripFitting& fitting, ActivityLog& log, StripJobs& jobs, TrackCommands& commands)
      : host_(host), fitting_(fitting), log_(log), jobs_(jobs), commands_(commands) {}

  // Starts a walk when the surface can be banked now; retries every 2 s while a long command, marker mode or
  // recording holds it back.
  void mapStrips();
  // Walks again when the strips have not fitted the map for a while.
  void checkMap();
  // The same, given the strict offset just fitted for the surface as it is now (fitting is the costly part).
  void checkMap(std::optional<int> strictOffsetNow);

  // The track numbers of `names` in order, each the first track after the previous one that the name
  // abbreviates; nothing when a name has no such track.
  std::optional<std::vector<int>> lineUp(const std::vector<std::string>& names) const;

  bool mapping = false;
  double lastMapped = kNever;
  std::optional<double> misfitSince;

 private:
  struct Walk;
  using WalkPtr = std::shared_ptr<Walk>;

  void checkMap(std::optional<int> strictOffsetNow, bool known);
  void move(std::uint8_t button, std::function<void(bool)> then);
  void whenPainted(const StripNames& before, std::uint64_t since, int waits, std::function<void(bool)> then);
  // How long the strip names may lag behind a press the host has answered.
  double grace() const;
  void toStart(WalkPtr walk, int n, int still, std::uint8_t button);
  void walkPages(WalkPtr walk);
  void step(WalkPtr walk);
  void done(WalkPtr walk);
  // When channels named alike leave the last move's length in doubt: counts it with presses back from the end.
  void probeEnd(WalkPtr walk);
  void expect(int offset);
  void countBack(WalkPtr walk, std::size_t banks);
  void countChannels(WalkPtr walk, std::size_t counted);
  void surfaceDone(WalkPtr walk, std::vector<std::string> names);
  void surfaceMisfit(const std::vector<std::string>& names);
  void finish(const Walk& walk, std::optional<std::vector<int>> map);
  void finish2();
  void retryLater();

  StripHost& host_;
  StripFitting& fitting_;
  ActivityLog& log_;
  StripJobs& jobs_;
  TrackCommands& commands_;

  // The strips were asked to be walked while a walk ran (the track list changed under it): walk again after.
  bool walkAgain_ = false;
  // A held-back walk waits for its retry; later requests join it rather than start retries of their own.
  bool retryPending_ = false;
  int retryTicket_ = 0;
  // The track names the last walk could not line the strips up with: walking again for the same names would
  // press the same buttons to the same end, so checkMap waits until they change.
  std::optional<std::vector<std::string>> unlinedFor_;
  // Surface walks in a row whose channels did not fit the strips; a fitting walk clears it.
  int surfaceMisfits_ = 0;
  // This walk read a page that still looked half-painted after waiting for it.
  bool halfPainted_ = false;
  // The last press that moved nothing was answered by the host: pressing again would change nothing either.
  bool answered_ = false;
  // The longest a moving press has taken to change the strip names, in seconds; below 0 before any.
  double slowestAnswer_ = -1;
};

}  // namespace kestrova
