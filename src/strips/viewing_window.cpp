#include "strips/viewing_window.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/main_loop.h"
#include "strips/fit.h"
#include "strips/strip_fitting.h"
#include "strips/strip_jobs.h"
#include "surface/buttons.h"
#include "surface/mcu.h"

namespace kestrova {

namespace {

constexpr double kViewingFor = 20.0;
constexpr double kNudgeEvery = 5.0;
constexpr double kNudgeBack = 0.25;
constexpr double kLookAgain = 0.8;

}  // namespace

void ViewingWindow::view(long long first, long long last) {
  if (last < first || first <= 0 || !host_.mcu().online) return;
  // No track is numbered beyond int; such a window simply reaches past the last track.
  constexpr long long kMost = std::numeric_limits<int>::max();
  const int from = static_cast<int>(std::min(first, kMost));
  int to = static_cast<int>(std::min(last, kMost));

  // Counted from the first track of the window that has a strip.
  const auto tracks = fitting_.stripTracks();
  const auto ends = stripEnds(from, to);
  const std::int64_t i = std::min(fitting_.pos(ends ? ends->first : from) + 7, fitting_.pos(to));
  if (i >= 0 && i < static_cast<std::int64_t>(tracks.size())) to = tracks[static_cast<std::size_t>(i)].n;

  viewing = Viewing{from, to, host_.loop().now()};
  showViewing();
}

bool ViewingWindow::current() const { return viewing && host_.loop().now() - viewing->at < kViewingFor; }

std::optional<std::pair<int, int>> ViewingWindow::stripEnds(int first, int last) const {
  const bool firstHas = fitting_.pos(first) != kNoStrip, lastHas = fitting_.pos(last) != kNoStrip;
  if (firstHas && lastHas) return std::pair{first, last};
  std::optional<int> lowest, highest;
  for (const auto& track : fitting_.stripTracks()) {
    if (track.n < first || track.n > last) continue;
    if (!lowest) lowest = track.n;
    highest = track.n;
  }
  if (!lowest) return std::nullopt;
  return std::pair{firstHas ? first : *lowest, lastHas ? last : *highest};
}

void ViewingWindow::showViewing() {
  if (!current() || host_.busy() || host_.markerMode()) return;
  const auto ends = stripEnds(viewing->first, viewing->last);
  if (!ends) return;
  const auto [first, last] = *ends;

  const auto o = fitting_.offset();
  if (o && fitting_.pos(first) >= *o && fitting_.pos(last) < *o + 8) return;

  const StripNames names = fitting_.stripNames();
  if (std::any_of(names.begin(), names.end(), [](const std::string& name) { return !name.empty(); })) {
    // The far end first: bringing the near end after it leaves the whole window on the strips.
    const bool toTheRight = o.value_or(0) < fitting_.pos(first);
    const int farEnd = toTheRight ? last : first;
    const int nearEnd = toTheRight ? first : last;
    jobs_.withStrip(farEnd, true, std::nullopt,
                    [this, nearEnd](int) { jobs_.withStrip(nearEnd, true, std::nullopt, [](int) {}); });
    return;
  }

  // A blank surface: nudge the bank so the DAW writes the names again, then look once more.
  const double now = host_.loop().now();
  if (now - lastNudge <= kNudgeEvery) return;
  lastNudge = now;
  host_.mcu().press(button::channelRight);
  host_.after(kNudgeBack, [this] { host_.mcu().press(button::channelLeft); });
  host_.after(kLookAgain, [this] { showViewing(); });
}

}  // namespace kestrova
