#pragma once
// The range of tracks the watch shows, remembered for 20 s after it last said so, and kept on the strips by
// background jobs so that their meters and mute lights are known.

#include <optional>
#include <utility>

#include "strips/strip_host.h"

namespace kestrova {

class StripFitting;
class StripJobs;

class ViewingWindow {
 public:
  struct Viewing {
    int first = 0;
    int last = 0;
    double at = 0;
  };

  ViewingWindow(StripHost& host, StripFitting& fitting, StripJobs& jobs)
      : host_(host), fitting_(fitting), jobs_(jobs) {}

  // Records tracks first to last (cut to eight strips) and brings them onto the strips.
  void view(long long first, long long last);
  void showViewing();
  // The window was reported less than 20 s ago.
  bool current() const;

  std::optional<Viewing> viewing;
  double lastNudge = kNever;

 private:
  // The window's ends as tracks with strip positions: an end the strip map leaves out (a folder track) gives way
  // to the nearest track inside the window that has a strip. Nothing when none has.
  std::optional<std::pair<int, int>> stripEnds(int first, int last) const;

  StripHost& host_;
  StripFitting& fitting_;
  StripJobs& jobs_;
};

}  // namespace kestrova
