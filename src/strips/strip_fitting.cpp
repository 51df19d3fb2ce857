/*
 * Gathers names, Select light, clock and remembered offsets into one context and hands it to the
 * shared fitting functions. A real fit writes its result back into this object through references,
 * while a trial fit gets copies to write to. Both use the same folded names, and the strip names
 * are parsed again only when their LCD line changes.
 */
#include "strips/strip_fitting.h"

#include <algorithm>
#include <tuple>

#include "platform/main_loop.h"
#include "surface/mcu.h"

namespace kestrova {

StripNames StripFitting::stripNames() const {
  const auto& lcd = host_.mcu().surface.lcd;
  static_assert(sizeof lcd >= std::tuple_size_v<decltype(namesLine_)::value_type>);
  // Only the first 56 bytes are compared, so a change elsewhere on the LCD keeps the parsed names.
  if (!namesLine_ || !std::equal(namesLine_->begin(), namesLine_->end(), lcd.begin())) {
    namesLine_.emplace();
    std::copy_n(lcd.begin(), namesLine_->size(), namesLine_->begin());
    names_ = stripNamesOf(lcd);
  }
  return names_;
}

std::optional<int> StripFitting::selectedStrip() const { return selectedStripOf(host_.mcu().surface.lights); }

std::vector<Project::Track> StripFitting::stripTracks() const {
  return stripTracksOf(host_.project(), stripMap, stripFill);
}

FitContext StripFitting::fitContext() const {
  FitContext context;
  context.names = stripNames();
  context.selectedStrip = selectedStrip();
  context.expected = expectedOffset;
  context.now = host_.loop().now();
  context.lastOffset = lastOffset;
  return context;
}

std::optional<int> StripFitting::strictOffset() {
  const FitContext context = fitContext();
  // Trimming has to come before the fit, which may hold references into the cache that a trim
  // would invalidate.
  folds_.trim();
  return strictOffsetOf(host_.project(), context, OffsetState{stripMap, host_.markerMode(), lastOffset, stripFill},
                        &folds_);
}

bool StripFitting::wouldFit(const Project& project, const std::vector<int>& map) const {
  const FitContext context = fitContext();
  const std::optional<std::vector<int>> trial = map;
  // The fit writes to these two copies, so trying a map leaves lastOffset and stripFill untouched.
  std::optional<int> offsetCopy = lastOffset;
  bool fillCopy = stripFill;
  folds_.trim();
  return strictOffsetOf(project, context, OffsetState{trial, host_.markerMode(), offsetCopy, fillCopy}, &folds_)
      .has_value();
}

std::optional<int> StripFitting::offset() {
  if (auto o = strictOffset()) return o;
  return lastOffset;
}

std::string StripFitting::offsetText() {
  const auto o = offset();
  return o ? std::to_string(*o) : "?";
}

std::int64_t StripFitting::pos(int n) const { return stripPosOf(stripTracks(), n, stripMap.has_value()); }

// Without a map this is true even for a number no track has.
bool StripFitting::mayHaveStrip(int n) const {
  return !stripMap || std::find(stripMap->begin(), stripMap->end(), n) != stripMap->end();
}

}  // namespace kestrova
