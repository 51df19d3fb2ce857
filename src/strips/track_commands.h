#pragma once
// The watch's track and mixer controls. Track commands bring the track onto a strip through a strip job and
// press that strip's button; mixer commands act on the strip whose Select light the DAW has lit. A command given
// while the surface is not online yet (the project can be known from the DAW's files before) waits for it, at most
// kWaitForSurface, and then runs, or is logged as not done.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/main_loop.h"
#include "strips/strip_host.h"

namespace kestrova {

class ActivityLog;
class StripFitting;
class StripJobs;
class ViewingWindow;

class TrackCommands {
 public:
  // What a press last asked the DAW for, until its lights show it.
  struct Pressed {
    bool on = false;
    double at = 0;
  };

  static constexpr double kWaitForSurface = 10.0;

  TrackCommands(StripHost& host, StripFitting& fitting, ActivityLog& log, StripJobs& jobs, ViewingWindow& window)
      : host_(host), fitting_(fitting), log_(log), jobs_(jobs), window_(window) {}

  // Word "select", "mute", "solo", "rec" or "input"; with `on` absent the button toggles.
  void track(int n, std::string_view word, std::optional<bool> on);
  void faderBy(double fraction);
  void faderToUnity();
  void panBy(long long detents);
  void panToCentre();
  // "read", "touch", "latch", "write" or "off".
  void automation(std::string_view word);
  std::string automationMode() const;
  void tempoBy(long long steps);

  // Keyed by track number, a space and the word ("12 solo").
  std::map<std::string, Pressed> justPressed;
  double stripPressedAt = kNever;

 private:
  void stripAction(int n, const std::string& word, std::optional<bool> on, std::optional<int> selectedBefore, int p);
  std::optional<int> mixerStrip() const;
  // Runs `action` now when the surface is online, else once `ready` holds (checked until kWaitForSurface has
  // passed). `late` runs instead when it never did; without it the command is logged as not done.
  void whenOnline(const std::string& what, std::function<bool()> ready, std::function<void()> action,
                  std::function<void()> late = {});

  StripHost& host_;
  StripFitting& fitting_;
  ActivityLog& log_;
  StripJobs& jobs_;
  ViewingWindow& window_;
  Lifetime life_;  // last: the reader's late completions find nothing to call
};

}  // namespace kestrova
