// The command words the watch sends, the retake sequence, and the small timing helpers the controller's
// sequences are built from.

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "controller/controller.h"
#include "platform/accessibility_trust.h"
#include "platform/logic_menu.h"
#include "surface/buttons.h"
#include "surface/mcu.h"

namespace kestrova {

namespace {}  // namespace

void Controller::run(std::string_view name) {
  // These reach the DAW's dialogs or start it, so they make sense with the surface offline.
  const bool offlineOK = name == "open" || name == "cancel" || name == "enter" || name == "allow";
  if (!mcu.online && !offlineOK) return;

  if (name == "record") {
    if (playing() && !lit(button::record)) {
      mcu.press(button::record);  // punch in
    } else if (recording()) {
      mcu.press(button::stop);
    } else if (!playing()) {
      pendingTakeStart = displayPos();
      mcu.press(button::record);
    }
  } else if (name == "play") {
    mcu.press(playing() ? button::stop : button::play);
  } else if (name == "stop") {
    mcu.press(button::stop);
  } else if (name == "start") {
    // A second Stop while stopped returns to the start of the song.
    const bool wasPlay = playing();
    mcu.press(button::stop);
    if (wasPlay) after(0.25, [this] { mcu.press(button::stop); });
  } else if (name == "retake") {
    retake();
  } else if (name == "undo") {
    inFront([this] { undoAction(); });
  } else if (name == "redo") {
    inFront([this] { redoAction(); });
  } else if (name == "allow") {
    trust.requestTrust();
  } else if (name == "save") {
    mcu.press(button::save);
  } else if (name == "click") {
    mcu.press(button::click);
  } else if (name == "cycle") {
    mcu.press(button::cycle);
  } else if (name == "cycleIn") {
    pressAndRead(button::rewind, {button::cycle});
  } else if (name == "cycleOut") {
    pressAndRead(button::fastForward, {button::cycle});
  } else if (name == "punch") {
    mcu.press(button::drop);
  } else if (name == "replace") {
    mcu.press(button::replace);
  } else if (name == "soloClear") {
    pressAndRead(button::solo1, {button::option});
  } else if (name == "muteClear") {
    pressAndRead(button::mute1, {button::option});
  } else if (name == "markerPrev") {
    jumpMarker(false);
  } else if (name == "markerNext") {
    jumpMarker(true);
  } else if (name == "markerAdd") {
    addMarker();
  } else if (name == "markerDelete") {
    deleteMarker();
  } else if (name == "markerScan") {
    scanMarkers();
  } else if (name == "cancel") {
    mcu.press(button::cancel);
  } else if (name == "enter") {
    mcu.press(button::enter);
  } else if (name == "open") {
    openDAW();
  }
}

void Controller::pressAndRead(std::uint8_t note, std::vector<std::uint8_t> holding) {
  mcu.press(note, holding);
  readSoon();
}

void Controller::undoAction() { menuOrButton("Undo", {"History"}, button::undo, {}); }

void Controller::redoAction() { menuOrButton("Redo", {}, button::undo, {button::shift}); }

void Controller::menuOrButton(std::string_view prefix, std::vector<std::string> skipping, std::uint8_t note,
                              std::vector<std::uint8_t> holding) {
  // The Edit menu undoes exactly what the DAW would; the surface button is the fallback.
  std::optional<LogicMenu::Item> item;
  if (accessTrusted()) item = menu.find("Edit", prefix, skipping, false);
  if (item) {
    menu.press(*item);
  } else {
    mcu.press(note, holding);
  }
  readSoon();
}

void Controller::inFront(std::function<void()> action) {
  if (!daw) {
    action();
    return;
  }
  const auto& ids = bundleIDs(*daw);
  std::optional<Workspace::App> app;
  for (const auto& running : workspace.runningApplications()) {
    if (std::find(ids.begin(), ids.end(), running.bundleID) != ids.end()) {
      app = running;
      break;
    }
  }
  if (!app) {
    action();
    return;
  }
  if (app->active) {
    action();
  } else {
    workspace.activate(app->pid);
    after(0.35, std::move(action));
  }
  after(0.8, [this] { changed(); });
}

void Controller::retake() {
  if (busy) return;
  if (!takeStart) {
    mcu.press(button::record);
    return;
  }
  const long long bar = takeStart->bar;
  busy = "retake";
  changed();
  if (playing()) mcu.press(button::stop);
  waitUntil([this] { return !playing(); }, 1.5,
            [this, bar] {
              go(bar, [this] {
                // The display reached the take start only a moment ago, too recently for the stop history
                // to trust it; say where this take begins, as the record command does.
                pendingTakeStart = displayPos();
                mcu.press(button::record);
                busy.reset();
                changed();
              });
            });
}

std::optional<std::string> Controller::alert() const {
  auto shown = mcu.time();
  std::transform(shown.begin(), shown.end(), shown.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  if (shown.find("ALERT") == std::string::npos) return std::nullopt;

  const auto text =
      utf8Sanitize(std::string_view(reinterpret_cast<const char*>(mcu.surface.lcd.data()), mcu.surface.lcd.size()));
  std::string joined;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto next = text.find(' ', i);
    const auto end = next == std::string::npos ? text.size() : next;
    if (end > i) {
      if (!joined.empty()) joined += ' ';
      joined.append(text, i, end - i);
    }
    i = end + 1;
  }
  if (joined.empty()) return "Logic is asking something";
  return joined;
}

void Controller::waitUntil(std::function<bool()> check, double timeout, std::function<void()> then) {
  waitStep(std::move(check), loop.now() + timeout, std::move(then));
}

void Controller::waitStep(std::function<bool()> check, double deadline, std::function<void()> then) {
  if (check() || loop.now() >= deadline) {
    then();
    return;
  }
  after(0.03, [this, check = std::move(check), deadline, then = std::move(then)]() mutable {
    waitStep(std::move(check), deadline, std::move(then));
  });
}

void Controller::whenLCDSettles(std::function<void()> action) {
  // Some hosts keep writing values on the lower line while they play; the sequences waiting here hold flags
  // that stop project reads and strip jobs, so the wait has an end.
  constexpr double kSettleAtMost = 1.0;
  settleStep(mcu.surface.lcd, loop.now() + kSettleAtMost, std::move(action));
}

void Controller::settleStep(std::array<std::uint8_t, 112> seen, double deadline, std::function<void()> action) {
  after(0.07, [this, seen, deadline, action = std::move(action)]() mutable {
    if (mcu.surface.lcd == seen || loop.now() >= deadline) {
      action();
    } else {
      settleStep(mcu.surface.lcd, deadline, std::move(action));
    }
  });
}

}  // namespace kestrova
