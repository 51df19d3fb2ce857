// Markers. The surface protocol does not report them, so the list is built here: positions learned from
// marker jumps, our own additions and deletions, and a scan that jumps through the whole project and then
// reads the names off the LCD in marker mode.

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/rounding.h"
#include "common/text.h"
#include "controller/controller.h"
#include "platform/logic_menu.h"
#include "surface/buttons.h"
#include "surface/mcu.h"

namespace kestrova {

namespace {

constexpr std::size_t kMaxScanned = 64;
constexpr double kSameBar = 0.01;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

void Controller::setMarkers(std::vector<Marker> list) {
  std::stable_sort(list.begin(), list.end(), [](const Marker& a, const Marker& b) { return a.bar < b.bar; });
  if (list == markers) return;
  markers = std::move(list);
  ++projectVersion;
  projectChanged();
}

void Controller::learn(double bar, std::optional<std::string> name) {
  auto list = markers;
  auto known =
      std::find_if(list.begin(), list.end(), [&](const Marker& m) { return std::fabs(m.bar - bar) < kSameBar; });
  if (known != list.end()) {
    if (name) known->name = *name;
  } else {
    list.push_back({name.value_or(""), bar});
  }
  setMarkers(std::move(list));
}

void Controller::jumpMarker(bool forward, std::function<void(bool)> then) {
  const auto before = mcu.time();
  mcu.press(forward ? button::fastForward : button::rewind, {button::marker});
  waitUntil([this, before] { return mcu.time() != before; }, 0.35,
            [this, before, then = std::move(then)] {
              const bool moved = mcu.time() != before;
              // While playing the display has moved on from the marker by the time we look.
              if (moved && !playing()) {
                if (auto bars = posBars()) learn(*bars);
              }
              if (then) then(moved);
            });
}

void Controller::jumpMarkerQuietly(bool forward, std::function<void(bool)> action) {
  const auto before = mcu.time();
  mcu.press(forward ? button::fastForward : button::rewind, {button::marker});
  waitUntil([this, before] { return mcu.time() != before; }, 0.35,
            [this, before, action = std::move(action)] {
              after(0.05, [this, before, action] {
                if (action) action(mcu.time() != before);
              });
            });
}

void Controller::addMarker() {
  const auto bars = posBars();
  if (!bars) return;
  if (!accessTrusted()) return;
  auto item = menu.find("Navigate", "Create Marker", {"for", "Without"}, true);
  if (!item) return;
  // The DAW puts a new marker on the nearest bar line.
  if (menu.press(*item)) learn(static_cast<double>(roundHalfAway(*bars)));
}

void Controller::deleteMarker() {
  const auto bars = posBars();
  if (!bars || !accessTrusted()) return;
  auto item = menu.find("Navigate", "Delete Marker at Playhead Position", {}, true);
  if (!item) return;
  // The press may report a failure for an action the DAW carried out (a reply that timed out); a marker that
  // outlives this is found again by the next jump or scan, while a deleted one kept here would linger.
  menu.press(*item);
  std::vector<Marker> kept;
  for (const auto& m : markers)
    if (std::fabs(m.bar - *bars) >= kSameBar) kept.push_back(m);
  setMarkers(std::move(kept));
}

void Controller::scanMarkers() {
  if (busy || playing()) return;
  const auto shown = displayPos();
  if (!shown) return;
  const long long startBar = lineBar(*shown, true).bar;
  busy = "markers";
  changed();
  auto found = std::make_shared<std::vector<double>>();
  go(1, [this, found, startBar] { scanNext(found, startBar); });
}

void Controller::scanNext(std::shared_ptr<std::vector<double>> found, long long startBar) {
  if (found->size() >= kMaxScanned) {
    scanFinish(found, startBar);
    return;
  }
  jumpMarkerQuietly(true, [this, found, startBar](bool moved) {
    const auto bars = posBars();
    const double last = found->empty() ? 0.0 : found->back();
    if (moved && bars && *bars > last) {
      found->push_back(*bars);
      scanNext(found, startBar);
    } else {
      scanFinish(found, startBar);
    }
  });
}

void Controller::scanFinish(std::shared_ptr<std::vector<double>> found, long long startBar) {
  markerMode = true;
  mcu.press(button::marker, {button::shift});
  after(0.35, [this, found, startBar] {
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i)
      names.push_back(trimSpace(std::string_view(reinterpret_cast<const char*>(mcu.surface.lcd.data()) + 7 * i, 7)));
    const bool inMarkerMode = lit(button::marker);
    if (!inMarkerMode) names.clear();
    while (!names.empty() && names.back().empty()) names.pop_back();

    // The scan starts on bar 1 and only finds markers after it; one more name means a marker on bar 1.
    auto bars = *found;
    if (names.size() == bars.size() + 1) bars.insert(bars.begin(), 1.0);

    std::vector<Marker> built;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      std::string name;
      if (i < names.size()) {
        const auto lower = lowerCase(names[i]);
        // The DAW's own default names are abbreviated on the LCD; ours read in full.
        if (!lower.empty() && !startsWith(lower, "markr") && !startsWith(lower, "marker")) name = names[i];
      }
      if (name.empty()) name = "Marker " + std::to_string(i + 1);
      built.push_back({name, bars[i]});
    }

    if (inMarkerMode) mcu.press(button::marker);
    after(0.25, [this, built = std::move(built), startBar] {
      markerMode = false;
      setMarkers(built);
      go(startBar, [this] {
        busy.reset();
        changed();
      });
    });
  });
}

}  // namespace kestrova
