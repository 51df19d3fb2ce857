/*
 * Turns the live state of the controller, server, relay, permission and login item into an icon
 * and a list of rows, and runs the action a clicked row carries. Nothing is cached: icon() and
 * rows() read the sources on each call, so a caller sees a change only by calling again. perform()
 * goes by the current state too, not by the rows drawn earlier, and reports no result.
 */
#include "shell/status_menu.h"

#include "controller/controller.h"
#include "platform/accessibility_trust.h"
#include "platform/login_item.h"
#include "server/server.h"
#include "shell/relay_link.h"
#include "surface/buttons.h"
#include "surface/mcu.h"

namespace kestrova {

namespace {

MenuRow status(std::string text) { return {MenuRow::Kind::status, std::move(text), MenuRow::Action::none, false, {}}; }
MenuRow separator() { return {}; }
MenuRow action(std::string text, MenuRow::Action what, bool checked = false, std::string key = {}) {
  return {MenuRow::Kind::action, std::move(text), what, checked, std::move(key)};
}

}  // namespace

StatusIcon statusIconFor(const std::array<std::uint8_t, 128>& lights, bool online) {
  // Any nonzero value counts as lit, and both lights are needed: Record at 127 with Play at 0
  // falls through to the online test. As this test comes first, both lit gives the recording icon
  // even while offline.
  if (lights[button::record] != 0 && lights[button::play] != 0) return StatusIcon::recording;
  return online ? StatusIcon::online : StatusIcon::offline;
}

std::string iconName(StatusIcon icon) {
  switch (icon) {
    case StatusIcon::recording:
      return "kestrova-link-recording";
    case StatusIcon::online:
      return "kestrova-link-online";
    case StatusIcon::offline:
      break;
  }
  return "kestrova-link-offline";
}

StatusIcon StatusMenu::icon() const {
  const MCU& mcu = s_.controller.mcu;
  return statusIconFor(mcu.surface.lights, mcu.online);
}

std::vector<MenuRow> StatusMenu::rows() const {
  std::vector<MenuRow> rows;
  const Controller& controller = s_.controller;
  if (!controller.daw && !controller.workspace.seesApplications()) {
    // Here the DAW is known only by the surface it talks to.
    rows.push_back(status(controller.mcu.online ? "DAW: connected" : "DAW: waiting for it to find Kestrova"));
  } else if (!controller.daw) {
    rows.push_back(status("Logic Pro isn't open"));
  } else {
    rows.push_back(
        status(controller.dawTitle() + (controller.mcu.online ? ": connected" : ": waiting for it to find Kestrova")));
  }
  const auto& last = s_.server.lastWatch;
  // An absent time means not connected, and the limit is exclusive: with a last time of 100.0, the
  // watch counts as connected at 129.9 and no longer at 130.0.
  const bool watch = last && s_.controller.loop.now() - *last < watchConnectedFor;
  rows.push_back(status(watch ? "Watch: connected" : "Watch: not connected"));
  if (s_.relay.connected()) {
    rows.push_back(status("Online: your watch finds this computer anywhere"));
  } else {
    rows.push_back(status(s_.relay.configured() ? "Going online\u2026" : "Wi-Fi only"));
  }
  if (s_.trust && !s_.trust->isTrusted()) {
    // This separator belongs to the row after it; added without that row, it would sit directly
    // against the next separator.
    rows.push_back(separator());
    rows.push_back(action("Allow Accessibility (for the timeline, tracks and Undo)\u2026", MenuRow::Action::allow));
  }
  rows.push_back(separator());
  rows.push_back(action("Set Up Kestrova\u2026", MenuRow::Action::showWelcome));
  rows.push_back(separator());
  rows.push_back(action("Open at Login", MenuRow::Action::toggleLogin, s_.loginItem.enabled()));
  rows.push_back(separator());
  rows.push_back(action("Quit Kestrova Link", MenuRow::Action::quit, false, "q"));
  return rows;
}

void StatusMenu::perform(MenuRow::Action action) {
  switch (action) {
    case MenuRow::Action::allow:
      if (s_.trust) s_.trust->requestTrust();
      break;
    case MenuRow::Action::showWelcome:
      if (s_.showWelcome) s_.showWelcome();
      break;
    case MenuRow::Action::toggleLogin:
      // Read at the time of the click: if the setting changed after the menu was drawn, the click
      // flips the present state, whatever the check mark showed.
      if (s_.loginItem.enabled()) {
        s_.loginItem.disable();
      } else {
        s_.loginItem.enable();
      }
      break;
    case MenuRow::Action::quit:
      if (s_.quit) s_.quit();
      break;
    case MenuRow::Action::none:
      break;
  }
}

}  // namespace kestrova
