#include "strips/strip_jobs.h"

#include <algorithm>
#include <cstdint>

#include "platform/main_loop.h"
#include "strips/activity.h"
#include "strips/strip_fitting.h"
#include "strips/strip_mapper.h"
#include "surface/buttons.h"
#include "surface/mcu.h"

namespace kestrova {

namespace {

constexpr double kStaleAfter = 3.0;  // a foreground job older than this is no longer what the user wants
constexpr int kForegroundTries = 8;
constexpr int kBackgroundTries = 20;
constexpr double kRetryDelay = 0.3;      // while the strips fit no offset
constexpr double kMoveTimeout = 1.2;     // for the names to change after a bank press
constexpr double kExpectationFor = 3.0;  // how long a move's expected offset breaks ties
constexpr double kRemapAfterFailure = 10.0;
// A host that has just come online draws its strip names a few seconds later (Ardour's surface of a session it
// has just opened, more on a busy machine): until then a job waits for them rather than spend its tries.
constexpr double kFirstNamesWithin = 10.0;

struct Move {
  int step;
  std::uint8_t button;
};

// Far away: by banks of eight; near: a channel at a time, so a track to the right ends on the last strip.
Move moveFor(std::int64_t d) {
  if (d < -7) return {-8, button::bankLeft};
  if (d < 0) return {-1, button::channelLeft};
  if (d < 16) return {1, button::channelRight};
  return {8, button::bankRight};
}

}  // namespace

void StripJobs::withStrip(int n, bool background, std::optional<std::string> key, std::function<void(int)> f) {
  if (background) {
    if (!fitting_.mayHaveStrip(n)) return;
    std::erase_if(stripJobs, [](const StripJob& job) { return job.background; });
  } else if (!fitting_.mayHaveStrip(n) || (!fitting_.stripMap && unreachable.contains(n))) {
    log_.note(" \u21B3 track " + std::to_string(n) + " has no strip of its own: skipped");
    return;
  }
  if (key) std::erase_if(stripJobs, [&](const StripJob& job) { return job.key == key; });
  stripJobs.push_back({n, background, std::move(key), host_.loop().now(), std::move(f)});
  nextStripJob();
}

void StripJobs::nextStripJob() {
  if (stripMoving || mapper_.mapping) return;

  const double now = host_.loop().now();
  std::erase_if(stripJobs, [&](const StripJob& job) {
    // The map may have changed since the job was queued (a walk ran meanwhile): a track it leaves out cannot be
    // reached, and trying would only spend the job's tries and keep the jobs behind it waiting.
    if (!fitting_.mayHaveStrip(job.n)) {
      if (!job.background) log_.note(" \u21B3 track " + std::to_string(job.n) + " has no strip of its own: skipped");
      return true;
    }
    if (job.background) return false;
    if (!fitting_.stripMap && unreachable.contains(job.n)) {
      log_.note(" \u21B3 track " + std::to_string(job.n) + " has no strip of its own: skipped");
      return true;
    }
    if (now - job.at > kStaleAfter) {
      log_.note(" \u21B3 dropped track " + std::to_string(job.n) + " " + job.key.value_or("") + ": waited too long");
      return true;
    }
    return false;
  });
  if (stripJobs.empty()) return;

  auto it = std::find_if(stripJobs.begin(), stripJobs.end(), [](const StripJob& job) { return !job.background; });
  if (it == stripJobs.end()) it = stripJobs.begin();
  StripJob job = std::move(*it);
  stripJobs.erase(it);

  stripMoving = true;
  const int n = job.n;
  const bool background = job.background;
  moveStrips(n, background ? kBackgroundTries : kForegroundTries,
             [this, n, background, f = std::move(job.f)](std::optional<int> strip) {
               if (strip) {
                 if (f) f(*strip);
               } else if (!background) {
                 if (host_.loop().now() - mapper_.lastMapped > kRemapAfterFailure)
                   host_.after(kRetryDelay, [this] { mapper_.mapStrips(); });
                 if (!fitting_.stripMap) unreachable.insert(n);
                 log_.note(" \u21B3 couldn't bring track " + std::to_string(n) + " onto the strips (offset " +
                           fitting_.offsetText() + ")");
               }
               stripMoving = false;
               nextStripJob();
             });
}

void StripJobs::walkEnded() {
  const double now = host_.loop().now();
  for (auto& job : stripJobs) job.at = std::max(job.at, now);
}

void StripJobs::moveStrips(int n, int tries, std::function<void(std::optional<int>)> done) {
  const auto offset = fitting_.strictOffset();
  if (!offset) {
    const auto& mcu = host_.mcu();
    const bool justOnline = mcu.online && mcu.onlineAt && host_.loop().now() - *mcu.onlineAt < kFirstNamesWithin;
    if (tries > 0 || justOnline) {
      const int left = justOnline ? tries : tries - 1;
      host_.after(kRetryDelay,
                  [this, n, left, done = std::move(done)]() mutable { moveStrips(n, left, std::move(done)); });
    } else {
      done(std::nullopt);
    }
    return;
  }
  const std::int64_t d = fitting_.pos(n) - *offset;
  if (d >= 0 && d <= 7) {
    done(static_cast<int>(d));
    return;
  }
  if (tries <= 0) {
    done(std::nullopt);
    return;
  }

  const StripNames before = fitting_.stripNames();
  const Move move = moveFor(d);
  const int last = std::max(static_cast<int>(fitting_.stripTracks().size()) - 1, 0);
  fitting_.expectedOffset =
      ExpectedOffset{std::clamp(*offset + move.step, 0, last), host_.loop().now() + kExpectationFor};
  host_.mcu().press(move.button);
  host_.waitUntil([this, before] { return fitting_.stripNames() != before; }, kMoveTimeout,
                  [this, n, tries, done = std::move(done)]() mutable {
                    host_.whenLCDSettles([this, n, tries, done = std::move(done)]() mutable {
                      moveStrips(n, tries - 1, std::move(done));
                    });
                  });
}

}  // namespace kestrova
