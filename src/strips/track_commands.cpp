/*
 * Turns watch commands into surface presses, fader moves and reader calls. A track command other
 * than select goes through a strip job, which hands stripAction the strip to press; mixer commands
 * take the strip of the selected track directly. Commands that need the surface while it is
 * offline go through whenOnline and then re-enter their own method, so every check runs again on
 * the state of that later moment. Track presses are followed by a project read, and by a second
 * job or the viewing window to put the strips back.
 */
#include "strips/track_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "reader/logic_ax.h"
#include "strips/activity.h"
#include "strips/strip_fitting.h"
#include "strips/strip_jobs.h"
#include "strips/values.h"
#include "strips/viewing_window.h"
#include "surface/buttons.h"
#include "surface/mcu.h"

namespace kestrova {

namespace {

constexpr double kReadAfterPress = 0.3;
constexpr double kSelectJobAfter = 0.4;
constexpr double kRestoreAfter = 1.5;
// Seconds a press outranks lights that disagree with it; after that the lights decide again.
constexpr double kPressRemembered = 8.0;
constexpr double kSecondReadOff = 0.15;

std::string onText(std::optional<bool> on) { return on ? (*on ? "1" : "0") : "-"; }

}  // namespace

// Nothing while offline, even if the fitting could still name a strip, so mixer commands cannot
// act on a stale one.
std::optional<int> TrackCommands::mixerStrip() const {
  if (!host_.mcu().online) return std::nullopt;
  return fitting_.selectedStrip();
}

// `ready` may ask for more than being online, such as a selected strip, but it is only consulted
// when the surface starts offline; an online surface runs `action` at once.
void TrackCommands::whenOnline(const std::string& what, std::function<bool()> ready, std::function<void()> action,
                               std::function<void()> late) {
  if (host_.mcu().online) {
    action();
    return;
  }
  log_.note(" \u21B3 " + what + ": waiting for the surface to come online");
  host_.waitUntil(ready, kWaitForSurface,
                  life_.guard([this, what, ready, action = std::move(action), late = std::move(late)] {
                    // The wait ends here both when `ready` holds and when time runs out, so it is
                    // asked once more to tell the two apart.
                    if (ready()) {
                      log_.note(what + ": the surface is online");
                      action();
                    } else if (late) {
                      late();
                    } else {
                      log_.note(" \u21B3 " + what + ": not done, the surface did not come online in time");
                    }
                  }));
}

void TrackCommands::track(int n, std::string_view wordView, std::optional<bool> on) {
  const std::string word(wordView);
  log_.note("track " + std::to_string(n) + " " + word + " on=" + onText(on) + " offset=" + fitting_.offsetText() +
            " viewing=" + (window_.current() ? "true" : "false"));
  // Checked before any waiting, and again after it, because the retry enters through track() and
  // the list may have changed by then.
  if (!host_.project().track(n)) {
    log_.note(" \u21B3 ignored: no track " + std::to_string(n));
    return;
  }
  if (!host_.mcu().online) {
    // The strips are placed a moment after the surface comes online: the job waits for both, so that its own
    // tries and deadline start from there. A surface online without placed strips still gets the job.
    const std::string what = "track " + std::to_string(n) + " " + word;
    auto again = [this, n, word, on] { track(n, word, on); };
    whenOnline(
        what, [this] { return host_.mcu().online && fitting_.strictOffset().has_value(); }, again,
        [this, what, again] {
          if (host_.mcu().online) {
            again();
          } else {
            log_.note(" \u21B3 " + what + ": not done, the surface did not come online in time");
          }
        });
    return;
  }
  if (word == "select") {
    // Selecting ends the viewing window first; otherwise a later stripAction would bring the
    // viewed tracks back instead of the selected one.
    window_.viewing.reset();
    // The selection goes through the reader, not a Select button, so it needs no strip; the job
    // 0.4 s later only brings the track onto the strips, after the project read at 0.3 s.
    host_.ax().select(n);
    host_.after(kReadAfterPress, [this] { host_.readProject(true); });
    host_.after(kSelectJobAfter, [this, n] { jobs_.withStrip(n, true, std::nullopt, [](int) {}); });
    return;
  }
  // Taken before the job is queued, since stripAction runs later and needs the selection as it was
  // when the command came.
  std::optional<int> selectedBefore;
  if (const Project::Track* selected = host_.project().selectedTrack()) selectedBefore = selected->n;
  jobs_.withStrip(n, false, std::to_string(n) + " " + word,
                  [this, n, word, on, selectedBefore](int p) { stripAction(n, word, on, selectedBefore, p); });
}

void TrackCommands::stripAction(int n, const std::string& word, std::optional<bool> on,
                                std::optional<int> selectedBefore, int p) {
  const auto& lights = host_.mcu().surface.lights;
  const auto strip = static_cast<std::uint8_t>(p);
  const double now = host_.loop().now();

  // The buttons toggle, so a requested state is compared with the current one first: pressing solo
  // for a track already soloed would turn it off. Without `on` the press always goes out.
  if (on) {
    std::optional<bool> cur;
    if (word == "solo") {
      cur = lights[button::solo1 + strip] != 0;
    } else if (word == "mute") {
      // Mute compares with one exact light value, unlike solo and rec: a mute light lit in another
      // way does not count as muted.
      cur = lights[button::mute1 + strip] == button::litMute;
    } else if (word == "rec") {
      cur = lights[button::recArm1 + strip] != 0;
    } else if (word == "input") {
      // Input monitoring is taken from the project reading rather than a light; if the track is
      // gone, `cur` stays empty and the press is sent unless an earlier one is remembered.
      if (const Project::Track* t = host_.project().track(n)) cur = t->input;
    }

    const std::string key = std::to_string(n) + " " + word;
    if (auto it = justPressed.find(key); it != justPressed.end()) {
      // The DAW has caught up, or the press is too old to stand for what the DAW does.
      if ((cur && *cur == it->second.on) || now - it->second.at > kPressRemembered) justPressed.erase(it);
    }
    // A remembered press stands in for lights that lag. Say "12 solo" on was pressed at 10.0 s and
    // the light is still dark at 10.2 s: another "on" is skipped, as a second press would undo the
    // first, while "off" is pressed.
    const auto it = justPressed.find(key);
    const std::optional<bool> expected = it != justPressed.end() ? std::optional<bool>(it->second.on) : cur;
    if (expected && *expected == *on) {
      log_.note(" \u21B3 skipped: Logic already " + word + " " + (*on ? "on" : "off") + " (strip " + std::to_string(p) +
                ")");
      host_.after(kReadAfterPress, [this] { host_.readProject(true); });
      return;
    }
    justPressed[key] = Pressed{*on, now};
  }

  log_.note(" \u21B3 pressed " + word + " on strip " + std::to_string(p) + " (offset " + fitting_.offsetText() +
            ", LCD " + fitting_.stripNames()[strip] + ")");
  stripPressedAt = now;
  MCU& mcu = host_.mcu();
  if (word == "mute") {
    mcu.press(button::mute1 + strip);
  } else if (word == "solo") {
    mcu.press(button::solo1 + strip);
  } else if (word == "rec") {
    mcu.press(button::recArm1 + strip);
  } else if (word == "input") {
    // Input shares the record button of the strip, told apart by holding Shift.
    mcu.press(button::recArm1 + strip, {button::shift});
  }
  host_.after(kReadAfterPress, [this] { host_.readProject(true); });

  // The viewing window takes precedence over the earlier selection; nothing is restored when the
  // track pressed was itself the selected one.
  if (window_.current()) {
    host_.after(kRestoreAfter, [this] { window_.showViewing(); });
  } else if (selectedBefore && *selectedBefore != n) {
    // Put the DAW's selected track back on the strips, where the mixer controls expect it.
    host_.after(kRestoreAfter,
                [this, back = *selectedBefore] { jobs_.withStrip(back, true, std::nullopt, [](int) {}); });
  }
}

void TrackCommands::faderBy(double fraction) {
  // Infinity or NaN would survive the rounding, and NaN also the clamp, leaving a cast to int with
  // no defined result.
  if (!std::isfinite(fraction)) return;
  if (!host_.mcu().online) {
    whenOnline(
        "fader", [this] { return mixerStrip().has_value(); }, [this, fraction] { faderBy(fraction); });
    return;
  }
  const auto s = mixerStrip();
  if (!s) return;
  MCU& mcu = host_.mcu();
  // `fraction` is a share of full travel: 0.1 adds round(1638.3) = 1638, so a fader at 8000 goes
  // to 9638. The clamp holds the ends at 0 and 16383.
  const double moved = mcu.surface.faders[static_cast<std::size_t>(*s)] + std::round(fraction * 16383);
  mcu.fader(*s, static_cast<int>(std::clamp(moved, 0.0, 16383.0)));
  host_.changed();
}

void TrackCommands::faderToUnity() {
  if (!host_.mcu().online) {
    whenOnline(
        "fader to unity", [this] { return mixerStrip().has_value(); }, [this] { faderToUnity(); });
    return;
  }
  const auto s = mixerStrip();
  if (!s) return;
  host_.mcu().fader(*s, unityFader());
  host_.changed();
}

void TrackCommands::panBy(long long detents) {
  // Zero detents never start a wait, as there would be nothing to send afterwards.
  if (!host_.mcu().online && detents != 0) {
    whenOnline(
        "pan", [this] { return mixerStrip().has_value(); }, [this, detents] { panBy(detents); });
    return;
  }
  const auto s = mixerStrip();
  if (!s || detents == 0) return;
  // The surface sends at most MCU::kMaxVpotDetents anyway; this only keeps the count inside int.
  const auto k = std::clamp<long long>(detents, -MCU::kMaxVpotDetents, MCU::kMaxVpotDetents);
  host_.mcu().turnVpot(*s, static_cast<int>(k));
}

void TrackCommands::panToCentre() {
  if (!host_.mcu().online) {
    whenOnline(
        "pan to centre", [this] { return mixerStrip().has_value(); }, [this] { panToCentre(); });
    return;
  }
  const auto s = mixerStrip();
  if (!s) return;
  host_.mcu().press(static_cast<std::uint8_t>(button::vpotPush1 + *s));
}

std::string TrackCommands::automationMode() const { return automationModeOf(host_.mcu().surface.lights); }

void TrackCommands::automation(std::string_view word) {
  MCU& mcu = host_.mcu();
  if (!mcu.online) {
    const std::string w(word);
    // Only known words wait; an unknown one is dropped without a log entry. Being online is enough
    // here, since these buttons belong to no strip.
    if (w == "read" || w == "touch" || w == "latch" || w == "write" || w == "off")
      whenOnline(
          "automation " + w, [this] { return host_.mcu().online; }, [this, w] { automation(w); });
    return;
  }
  if (word == "read") {
    // Pressing again in read would switch automation off.
    if (automationMode() != "read") mcu.press(button::readOff);
  } else if (word == "touch") {
    mcu.press(button::touch);
  } else if (word == "latch") {
    mcu.press(button::latch);
  } else if (word == "write") {
    mcu.press(button::write);
  } else if (word == "off") {
    // Read/Off leads to read from any other mode, and from read to off.
    if (automationMode() != "read") mcu.press(button::readOff);
    // The second press waits for the lights to follow the first, and goes out only if they show
    // read. From touch: press, read, press, off.
    host_.after(kSecondReadOff, [this] {
      if (automationMode() == "read") host_.mcu().press(button::readOff);
    });
  }
}

void TrackCommands::tempoBy(long long steps) {
  const auto d =
      static_cast<int>(std::clamp<long long>(steps, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  // The reader may finish after this object is gone; the guard keeps its completion from touching
  // `this`.
  host_.ax().nudgeTempo(d, life_.guard([this] { host_.readProject(true); }));
}

}  // namespace kestrova
