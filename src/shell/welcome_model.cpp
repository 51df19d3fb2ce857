/*
 * Gathers what the onboarding window shows into plain fields and calls onChange when it should
 * redraw. A timer runs refresh(), which reads the sources again and notifies only when something
 * differs from before; steps() and codeBlock() then turn the stored fields into rows and text.
 * Several button handlers change state themselves and notify at once instead of waiting for the
 * next tick. pageLink_ and browsers_ hold what was last drawn, so handlers that change either one
 * update it before notifying.
 */
#include "shell/welcome_model.h"

#include "common/text.h"
#include "controller/controller.h"
#include "platform/accessibility_trust.h"
#include "platform/login_item.h"
#include "platform/workspace.h"
#include "server/server.h"
#include "shell/relay_link.h"
#include "surface/mcu.h"

#include "server/device_keys.h"

#include <algorithm>
#include <ctime>
#include <tuple>
#include <utility>

namespace kestrova {

WelcomeModel::WelcomeModel(Sources sources) : s_(std::move(sources)) {
  timer_ = s_.loop.every(refreshInterval, lifetime_.guard([this] { refresh(); }));
}

WelcomeModel::~WelcomeModel() { timer_.cancel(); }

void WelcomeModel::refresh() {
  // std::tie keeps references, so after the assignments below `before` reads the new values, while
  // `saved` holds copies of the old ones. A field missing from these lists changes without a
  // redraw unless its setter notifies, as newCode() does for codeBusy.
  const auto before = std::tie(logic, logicOK, dawTitle, access, colors, watchOK, code, openAtLogin);
  const auto saved = std::make_tuple(logic, logicOK, dawTitle, access, colors, watchOK, code, openAtLogin);
  logicOK = s_.controller.mcu.online;
  dawTitle = s_.controller.daw ? s_.controller.dawTitle()
                               : std::string(s_.controller.workspace.seesApplications() ? "Logic Pro" : "Your DAW");
  // The order matters: a live surface connection wins, then a DAW the controller knows. Running
  // programs are listed only when neither holds and the workspace can see applications.
  if (logicOK) {
    logic = "Connected";
  } else if (s_.controller.daw) {
    logic = "Waiting for " + dawTitle + " to find Kestrova\u2026";
  } else if (!s_.controller.workspace.seesApplications()) {
    logic = "In your DAW, add a Mackie Control surface and connect its input and output to \u201CKestrova\u201D.";
  } else {
    const auto apps = s_.controller.workspace.runningApplications();
    const bool running =
        std::any_of(apps.begin(), apps.end(), [](const auto& app) { return app.bundleID == logicBundleID; });
    logic = running ? "Waiting for Logic Pro to find Kestrova\u2026" : "Open Logic Pro";
  }
  access = s_.trust && s_.trust->isTrusted();
  colors = s_.capture && s_.capture->preflight();
  // The browser page is no watch: its requests do not tick the watch step.
  const auto& last = s_.server.lastWatchDevice;
  watchOK = last && s_.loop.now() - *last < watchConnectedFor;
  // Cleared before the comparison below, so that the code's disappearance counts as a change and
  // triggers the redraw.
  if (watchOK) code.reset();  // a shown code has done its job once the watch is in touch
  openAtLogin = s_.loginItem && s_.loginItem->enabled();
  std::string shown = showingPageCode ? link(true) : std::string();
  const bool linkChanged = shown != pageLink_;
  pageLink_ = std::move(shown);
  auto listed = browsers();
  const bool browsersChanged = listed != browsers_;
  browsers_ = std::move(listed);
  if (before != saved || linkChanged || browsersChanged) changed();
}

void WelcomeModel::newCode() {
  if (codeBusy) return;
  // Set before the request because the answer can come inside the call: RelayClientLink answers at
  // once while the key is unknown. Setting the flag afterwards would then leave the button
  // disabled.
  codeBusy = true;
  changed();
  s_.relay.pairingCode(lifetime_.guard([this](std::optional<std::string> received) {
    codeBusy = false;
    code = received ? displayCode(*received) : std::string("No connection");
    changed();
  }));
}

void WelcomeModel::allowAccess() {
  if (s_.trust) s_.trust->requestTrust();
}

void WelcomeModel::allowColors() {
  if (s_.capture) s_.capture->request();
}

void WelcomeModel::toggleLogin() {
  if (!s_.loginItem) return;
  if (s_.loginItem->enabled()) {
    s_.loginItem->disable();
  } else {
    s_.loginItem->enable();
  }
  // Always told: a check box that flipped itself shows the state as it really is.
  openAtLogin = s_.loginItem->enabled();
  changed();
}

void WelcomeModel::quit() {
  if (s_.quit) s_.quit();
}

std::vector<WelcomeModel::Step> WelcomeModel::steps() const {
  std::vector<Step> steps;
  steps.push_back({logicOK, dawTitle, logic, Accessory::none, true});

  Step regions{access, "Show your regions", {}, Accessory::none, true};
  // `access` is false without a permission object too, so null is tested first; otherwise the row
  // would offer an Allow button that does nothing.
  if (!s_.trust) {
    regions.detail =
        "Regions, markers and Undo come from Logic Pro's window on a Mac; here the watch has the "
        "transport, the tracks on the surface and the meters.";
  } else if (access) {
    regions.detail = "Allowed";
  } else {
    regions.detail = "Allow Kestrova Link in Accessibility so the watch can show your regions and use Undo.";
    regions.accessory = Accessory::allowAccess;
  }
  steps.push_back(regions);

  Step colours{colors, "Show your track colours", {}, Accessory::none, true};
  if (!s_.capture) {
    colours.detail =
        "Track colours are read from Logic Pro's window on a Mac; here the watch shows your tracks "
        "without them.";
  } else if (colors) {
    colours.detail = "Allowed";
  } else {
    colours.detail =
        "Allow Kestrova Link to see Logic's window (Screen Recording) so the watch shows your tracks in their "
        "colours. Nothing leaves your Mac but the colours.";
    colours.accessory = Accessory::allowColors;
  }
  steps.push_back(colours);

  Step watch{watchOK, "Apple Watch", {}, Accessory::none, true};
  watch.detail = watchOK ? std::string("Connected")
                         : "Open Kestrova on your watch and choose \u201C" + s_.computerName + "\u201D.";
  // The button goes away once `code` is filled, and stays visible but disabled while a request is
  // under way.
  if (!watchOK && !code) {
    watch.accessory = Accessory::useCode;
    watch.enabled = !codeBusy;
  }
  steps.push_back(watch);
  return steps;
}

namespace {
// The result has to fit 32 bytes with its terminator, or strftime leaves the buffer's contents
// unspecified. The format used below takes 16 characters for a four-digit year.
std::string localTime(std::int64_t seconds, const char* format) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}
}  // namespace

std::vector<WelcomeModel::Browser> WelcomeModel::browsers() const {
  std::vector<Browser> out;
  if (!s_.server.devices || !s_.server.keyKnown()) return out;
  for (const auto& device : s_.server.devices->devices()) {
    std::string detail = device.address.empty() ? std::string() : device.address + ", ";
    detail += "paired " + localTime(device.pairedAt, "%Y-%m-%d %H:%M");
    detail += device.lastSeen > 0 ? ", last seen " + localTime(device.lastSeen, "%Y-%m-%d %H:%M")
                                  : std::string(", not seen since");
    out.push_back({device.name, std::move(detail)});
  }
  return out;
}

void WelcomeModel::forget(const std::string& name) {
  if (!s_.server.devices || !s_.server.devices->forget(name)) return;
  // Stored now, so that the next refresh() finds the same list and does not redraw a second time
  // for it.
  browsers_ = browsers();
  changed();
}

bool WelcomeModel::canMakeNewKey() const { return s_.server.keyKnown() && static_cast<bool>(s_.server.onNewKey); }

void WelcomeModel::newKey() {
  if (!canMakeNewKey()) return;
  s_.server.onNewKey();
  changed();
}

std::string WelcomeModel::footer() const {
  if (hasWindowControls()) return "Closing this window leaves Kestrova Link running; start it again to come back here.";
  return "Kestrova Link keeps running with its icon in the panel, and opens when you log in.";
}

std::optional<std::string> WelcomeModel::codeBlock() const {
  // An answer can arrive while the watch is already connected. `code` then stays filled until the
  // next refresh() clears it, and this test hides it meanwhile.
  if (!code || watchOK) return std::nullopt;
  return code;
}

std::string WelcomeModel::displayCode(const std::string& code) {
  // Characters, not bytes: a code is short text, and cutting inside a character would show garbage.
  const std::u32string chars = utf8Decode(code);
  const std::size_t n = chars.size();
  std::string out;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, n); ++i) appendUtf8(out, chars[i]);
  out += ' ';
  // With six characters the second group starts at 6 - 3 = 3. With three or fewer it starts at 0,
  // since n - 3 is unsigned and would wrap for n below 3.
  for (std::size_t i = n > 3 ? n - 3 : 0; i < n; ++i) appendUtf8(out, chars[i]);
  return out;
}

void WelcomeModel::changed() {
  if (onChange) onChange();
}

// With the relay on, the page through the relay: it works at home and away alike.
std::string WelcomeModel::link(bool withKey) const {
  std::string anywhere = s_.relay.pageLink(withKey);
  // An empty link from the relay selects the server's own page. That link may be empty as well,
  // and pageCode() then returns nothing.
  return anywhere.empty() ? s_.server.pageLink(withKey) : anywhere;
}

std::optional<QrCode> WelcomeModel::pageCode() const {
  const std::string shown = link(true);
  if (shown.empty()) return std::nullopt;
  return encodeQr(shown);
}

std::string WelcomeModel::pageAddress() const { return link(false); }

void WelcomeModel::togglePageCode() {
  showingPageCode = !showingPageCode;
  pageLink_ = showingPageCode ? link(true) : std::string();
  changed();
}

void WelcomeModel::hidePageCode() {
  // The test keeps closing the window from switching a hidden code on, and skips the redraw when
  // there is nothing to put away.
  if (showingPageCode) togglePageCode();
}

}  // namespace kestrova
