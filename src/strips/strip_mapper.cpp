#include "strips/strip_mapper.h"

#include <algorithm>

#include "platform/main_loop.h"
#include "strips/activity.h"
#include "strips/fit.h"
#include "strips/strip_fitting.h"
#include "strips/strip_jobs.h"
#include "strips/surface_project.h"
#include "strips/track_commands.h"
#include "surface/buttons.h"
#include "surface/mcu.h"

namespace kestrova {

namespace {

constexpr double kHeldBackRetry = 2.0;
// A press that changes nothing costs this much from a host that does not answer presses.
constexpr double kMoveTimeout = 0.9;
// A host that answers a press (it lights the button while held, as Ardour does) has taken it; its strip names
// may still follow a little later. How much later is learnt from the presses that moved: three times the slowest
// seen, within these bounds, and kFirstGrace before any (a loaded host paints later than it answers).
constexpr double kFirstGrace = 0.2;
constexpr double kLeastGrace = 0.15;
// How long an offset the walk knows it left the bank at settles a fit that names alike leave open.
constexpr double kExpectFor = 3.0;
// How long a page that looks half-repainted is given to finish, in steps, before it is read as it is.
constexpr double kRepaintWait = 0.25;
constexpr int kRepaintWaits = 4;
constexpr int kBankPresses = 60;
constexpr int kChannelPresses = 600;
constexpr std::size_t kMostPages = 64;
constexpr std::size_t kMostCollected = 600;
constexpr double kMisfitFor = 2.0;
constexpr double kRemapEvery = 10.0;
constexpr double kQuietAfterPress = 3.0;
// Surface walks in a row whose channels the strips contradict before the walks stop until the next trigger.
constexpr int kSurfaceTries = 3;

std::string joined(const std::vector<int>& numbers, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) text += separator;
    text += std::to_string(numbers[i]);
  }
  return text;
}

std::vector<std::string> withoutEmpty(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& name) { return name.empty(); });
  return names;
}

}  // namespace

// What one walk collects; captured by its steps, never kept on the mapper.
struct StripMapper::Walk {
  std::vector<std::string> startNames;
  std::vector<StripNames> pages;
  std::vector<std::string> collected;  // the one-channel phase

  std::vector<std::string> flatPages() const {
    std::vector<std::string> names;
    for (const auto& page : pages) names.insert(names.end(), page.begin(), page.end());
    return names;
  }
};

void StripMapper::mapStrips() {
  const bool surface = host_.surfaceProject();
  if (!(host_.dawIsLogic() || surface)) return;
  if (mapping) {
    // What this walk reads may already be out of date.
    walkAgain_ = true;
    return;
  }
  const MCU& mcu = host_.mcu();
  // Tracks from the surface start from none: the walk is what finds them.
  if (!mcu.online || (host_.project().tracks.empty() && !surface)) return;
  const bool recording = mcu.surface.lights[button::play] != 0 && mcu.surface.lights[button::record] != 0;
  if (host_.busy() || host_.markerMode() || recording) {
    retryLater();
    return;
  }
  retryPending_ = false;
  halfPainted_ = false;
  mapping = true;
  lastMapped = host_.loop().now();
  auto walk = std::make_shared<Walk>();
  walk->startNames = host_.project().trackNames();
  host_.whenLCDSettles([this, walk] { toStart(walk, kBankPresses, 0, button::bankLeft); });
}

void StripMapper::retryLater() {
  if (retryPending_) return;
  retryPending_ = true;
  const int ticket = ++retryTicket_;
  host_.after(kHeldBackRetry, [this, ticket] {
    if (!retryPending_ || ticket != retryTicket_) return;  // a walk started meanwhile
    retryPending_ = false;
    mapStrips();
  });
}

double StripMapper::grace() const {
  if (slowestAnswer_ < 0) return kFirstGrace;
  return std::clamp(3 * slowestAnswer_, kLeastGrace, kMoveTimeout);
}

void StripMapper::move(std::uint8_t button, std::function<void(bool)> then) {
  const StripNames before = fitting_.stripNames();
  MCU& mcu = host_.mcu();
  const std::uint64_t since = mcu.heard;
  const double pressed = host_.loop().now();
  answered_ = false;
  mcu.press(button);
  // The host has answered once it has let the button's light go after our press.
  auto answer = [this, button, since] {
    const MCU& m = host_.mcu();
    return m.noteHeard[button] > since && m.surface.lights[button] == 0;
  };
  auto changed = [this, before] { return fitting_.stripNames() != before; };
  // A host that wrote the strip names after this press has moved, even when the names it wrote are the ones it
  // showed (channels named alike); at an end a host writes nothing.
  auto redrawn = [this, since] {
    const auto& written = host_.mcu().lcdWritten;
    return std::any_of(written.begin(), written.begin() + 56, [since](std::uint64_t at) { return at > since; });
  };
  auto moved = [this, before, since, pressed, then] {
    slowestAnswer_ = std::max(slowestAnswer_, host_.loop().now() - pressed);
    host_.whenLCDSettles([this, before, since, then] { whenPainted(before, since, kRepaintWaits, then); });
  };
  host_.waitUntil([changed, answer, redrawn] { return changed() || redrawn() || answer(); }, kMoveTimeout,
                  [this, changed, answer, redrawn, moved, then] {
                    if (changed() || redrawn()) return moved();
                    if (!answer()) return then(false);
                    if (redrawn()) return moved();
                    host_.waitUntil([changed, redrawn] { return changed() || redrawn(); }, grace(),
                                    [this, changed, redrawn, moved, then] {
                                      if (changed() || redrawn()) return moved();
                                      answered_ = true;
                                      then(false);
                                    });
                  });
}

void StripMapper::whenPainted(const StripNames& before, std::uint64_t since, int waits,
                              std::function<void(bool)> then) {
  // A move shifts every name along; a name still on its old strip that the host has not written again means it
  // may not have finished repainting (it does that in pieces under load), and a page read now would hold names
  // of the old one. A name it wrote again is simply the same name (channels named alike).
  const StripNames now = fitting_.stripNames();
  const auto& written = host_.mcu().lcdWritten;
  bool stale = false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i].empty() || now[i] != before[i]) continue;
    const auto cell = written.begin() + static_cast<std::ptrdiff_t>(7 * i);
    if (std::all_of(cell, cell + 7, [since](std::uint64_t at) { return at <= since; })) stale = true;
  }
  if (!stale) return then(true);
  if (waits <= 0) {
    halfPainted_ = true;
    return then(true);
  }
  host_.after(kRepaintWait, [this, before, since, waits, then = std::move(then)] {
    host_.whenLCDSettles([this, before, since, waits, then] { whenPainted(before, since, waits - 1, then); });
  });
}

void StripMapper::toStart(WalkPtr walk, int n, int still, std::uint8_t button) {
  move(button, [this, walk, n, still, button](bool moved) {
    if (moved && n > 0) {
      toStart(walk, n - 1, 0, button);
    } else if (still < 1 && !answered_) {  // a press the host answered without moving needs no second try
      toStart(walk, n, still + 1, button);
    } else if (button == button::bankLeft) {
      toStart(walk, kChannelPresses, 0, button::channelLeft);
    } else {
      walkPages(walk);
    }
  });
}

void StripMapper::walkPages(WalkPtr walk) {
  walk->pages.push_back(fitting_.stripNames());
  const StripNames& page = walk->pages.back();
  const bool full = std::none_of(page.begin(), page.end(), [](const std::string& name) { return name.empty(); });
  if (!full || walk->pages.size() > kMostPages || !host_.mcu().online) {
    done(walk);
    return;
  }
  auto byChannel = [this, walk] {
    move(button::channelRight, [this, walk](bool stepped) {
      if (!stepped) return done(walk);
      walk->collected = walk->flatPages();
      step(walk);
    });
  };
  move(button::bankRight, [this, walk, byChannel](bool moved) {
    if (moved) return walkPages(walk);
    if (answered_) return byChannel();
    move(button::bankRight, [this, walk, byChannel](bool movedAgain) {
      if (movedAgain) return walkPages(walk);
      byChannel();
    });
  });
}

void StripMapper::step(WalkPtr walk) {
  walk->collected.push_back(fitting_.stripNames()[7]);
  move(button::channelRight, [this, walk](bool moved) {
    if (moved && walk->collected.size() < kMostCollected) return step(walk);
    auto end = [this, walk] {
      if (host_.surfaceProject()) return surfaceDone(walk, withoutEmpty(walk->collected));
      finish(*walk, lineUp(withoutEmpty(walk->collected)));
    };
    if (!moved && answered_) return end();
    move(button::channelRight, [this, walk, end](bool movedAgain) {
      if (movedAgain) return step(walk);
      end();
    });
  });
}

void StripMapper::done(WalkPtr walk) {
  const auto& pages = walk->pages;
  if (host_.surfaceProject()) {
    if (lastMoveInDoubt(pages)) return probeEnd(walk);
    return surfaceDone(walk, surfaceChannelNames(pages));
  }
  if (pages.empty()) return finish(*walk, std::nullopt);
  if (pages.size() == 1) return finish(*walk, lineUp(withoutEmpty({pages[0].begin(), pages[0].end()})));

  // The last Bank Right may have moved by fewer than eight: its page can repeat the end of the one before.
  const StripNames& last = pages.back();
  const StripNames& prev = pages[pages.size() - 2];
  for (std::size_t g = 7;; --g) {
    if (std::equal(last.begin(), last.begin() + g, prev.end() - g)) {
      std::vector<std::string> candidate;
      for (std::size_t i = 0; i + 1 < pages.size(); ++i)
        candidate.insert(candidate.end(), pages[i].begin(), pages[i].end());
      candidate.insert(candidate.end(), last.begin() + g, last.end());
      if (auto map = lineUp(withoutEmpty(std::move(candidate)))) return finish(*walk, std::move(map));
    }
    if (g == 0) break;
  }
  finish(*walk, std::nullopt);
}

void StripMapper::probeEnd(WalkPtr walk) {
  // One channel back and a bank on: a host that moves whole banks only either refuses (whole banks that fit) or
  // shows blank strips past its last channel (Ardour), so its last move went a whole bank too. One that stops at
  // its last full page is back where it was.
  move(button::channelLeft, [this, walk](bool back) {
    if (!back) return surfaceDone(walk, surfaceChannelNames(walk->pages));
    move(button::bankRight, [this, walk](bool on) {
      const StripNames now = fitting_.stripNames();
      if (!on || std::any_of(now.begin(), now.end(), [](const std::string& name) { return name.empty(); })) {
        // Where the bank now stands is known; names alike could fit elsewhere too.
        const int last = 8 * static_cast<int>(walk->pages.size() - 1);
        expect(on ? last + 7 : last - 1);
        return surfaceDone(walk, surfaceChannelNames(walk->pages, 0));
      }
      countBack(walk, walk->pages.size() - 2);
    });
  });
}

void StripMapper::expect(int offset) {
  fitting_.expectedOffset = ExpectedOffset{offset, host_.loop().now() + kExpectFor};
}

void StripMapper::countBack(WalkPtr walk, std::size_t banks) {
  // The pages before the last were whole banks from the first channel, so that many Bank Left presses less one
  // leave the bank as far from the first channel as the last move went, and Channel Left counts it out. A host
  // that does not move so gives the names' own guess.
  if (banks > 0) {
    return move(button::bankLeft, [this, walk, banks](bool moved) {
      if (!moved) return surfaceDone(walk, surfaceChannelNames(walk->pages));
      countBack(walk, banks - 1);
    });
  }
  countChannels(walk, 0);
}

void StripMapper::countChannels(WalkPtr walk, std::size_t counted) {
  move(button::channelLeft, [this, walk, counted](bool moved) {
    if (moved && counted < 8) return countChannels(walk, counted + 1);
    if (moved || counted == 0) return surfaceDone(walk, surfaceChannelNames(walk->pages));
    log_.note("the last bank moved by " + std::to_string(counted) + " channels (names alike)");
    expect(0);
    surfaceDone(walk, surfaceChannelNames(walk->pages, 8 - counted));
  });
}

void StripMapper::surfaceDone(WalkPtr walk, std::vector<std::string> names) {
  // The channels are the tracks: the map is the tracks themselves, in order. A host still repainting a page when
  // it was read gives channels that the strips then contradict: such a list is not taken, and the strips are
  // walked again a little later. A page that still looked half-painted when it was read makes the walk as
  // doubtful, unless it is the last try (names can repeat on a strip after a move).
  if (!names.empty()) {
    const Project walked = projectFromSurface(host_.project(), names);
    std::vector<int> map;
    for (const auto& t : walked.tracks) map.push_back(t.n);
    const bool lastTry = surfaceMisfits_ + 1 >= kSurfaceTries;
    if (!fitting_.wouldFit(walked, map) || (halfPainted_ && !lastTry)) return surfaceMisfit(names);
  }
  surfaceMisfits_ = 0;
  host_.surfaceWalked(names);
  walk->startNames = host_.project().trackNames();
  std::optional<std::vector<int>> map;
  if (!names.empty()) {
    map.emplace();
    for (const auto& t : host_.project().tracks) map->push_back(t.n);
  }
  finish(*walk, std::move(map));
}

void StripMapper::surfaceMisfit(const std::vector<std::string>& names) {
  mapping = false;
  lastMapped = host_.loop().now();
  ++surfaceMisfits_;
  if (surfaceMisfits_ < kSurfaceTries) {
    log_.note("strips changed while they were walked (" + std::to_string(names.size()) +
              " channels read): walking them again");
    // A walk asked for meanwhile starts from finish2 and serves as the retry.
    if (!walkAgain_) retryLater();
  } else if (surfaceMisfits_ == kSurfaceTries) {
    log_.note("strips kept changing while they were walked: the tracks wait for the next change");
  }
  finish2();
}

std::optional<std::vector<int>> StripMapper::lineUp(const std::vector<std::string>& names) const {
  const auto& tracks = host_.project().tracks;
  std::vector<int> map;
  map.reserve(names.size());
  std::size_t cursor = 0;
  for (const auto& name : names) {
    while (cursor < tracks.size() && !abbreviates(name, tracks[cursor].name)) ++cursor;
    if (cursor == tracks.size()) return std::nullopt;
    map.push_back(tracks[cursor].n);
    ++cursor;
  }
  return map;
}

void StripMapper::finish(const Walk& walk, std::optional<std::vector<int>> map) {
  mapping = false;
  const auto old = fitting_.stripMap;
  if (map) {
    fitting_.stripMap = map;
    if (!fitting_.strictOffset()) {
      fitting_.stripMap = old;
      log_.note("strip map [" + joined(*map, ", ") + "] doesn't fit the strips now: kept the old one");
      lastMapped = host_.loop().now();
      finish2();
      return;
    }
  }
  if (map) unlinedFor_.reset();
  if (host_.project().trackNames() == walk.startNames) {
    if (map || !old) fitting_.stripMap = map;
    if (map) {
      log_.note("strip map: " + joined(*map, " "));
    } else {
      unlinedFor_ = walk.startNames;
      std::string shown;
      const auto names = walk.flatPages();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) shown += ',';
        shown += names[i];
      }
      log_.note("strip map: couldn't line up (" + shown + ")");
    }
  }
  finish2();
}

void StripMapper::finish2() {
  host_.mapChanged();
  if (walkAgain_) {
    walkAgain_ = false;
    mapStrips();
    if (mapping) return;  // the jobs wait for this walk too
  }
  jobs_.walkEnded();
  if (const Project::Track* selected = host_.project().selectedTrack())
    jobs_.withStrip(selected->n, true, std::nullopt, [](int) {});
  // Also when the selected track has no strip (a folder, say) and so queued nothing: the jobs that waited for
  // the walk must start now, not whenever the next job happens to be asked for.
  jobs_.nextStripJob();
}

void StripMapper::checkMap() { checkMap(std::nullopt, false); }

void StripMapper::checkMap(std::optional<int> strictOffsetNow) { checkMap(strictOffsetNow, true); }

void StripMapper::checkMap(std::optional<int> strictOffsetNow, bool known) {
  const double now = host_.loop().now();
  auto fits = [&] { return known ? strictOffsetNow.has_value() : fitting_.strictOffset().has_value(); };
  // A held-back walk is as good as one under way: it is already asked for.
  if (fitting_.stripMap && !mapping && !retryPending_ && !host_.markerMode() && !host_.busy() &&
      now - commands_.stripPressedAt > kQuietAfterPress && !fits()) {
    if (!misfitSince) misfitSince = now;
    if (now - *misfitSince > kMisfitFor && now - lastMapped > kRemapEvery &&
        unlinedFor_ != host_.project().trackNames()) {
      misfitSince.reset();
      log_.note("strips don't fit the map: walking them again");
      mapStrips();
    }
    return;
  }
  misfitSince.reset();
}

}  // namespace kestrova
