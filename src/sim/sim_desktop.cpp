/*
 * Keeps applications, sleep assertions and menus in plain containers that a test fills and
 * inspects. Launches and exits change the application list at once but post their notice to the
 * loop, so the caller sees the new state before observers hear of it. Changing the active
 * application posts no notice.
 */
#include "sim/sim_desktop.h"

#include <algorithm>
#include <memory>

namespace kestrova {

std::optional<std::string> SimWorkspace::urlForBundleID(std::string_view bundleID) const {
  for (const auto& [id, url] : installed_)
    if (id == bundleID) return url;
  return std::nullopt;
}

// The URL is recorded even if nothing is installed under it. The first installed entry with that
// URL decides, and an application already running is not launched twice.
void SimWorkspace::openInBackground(const std::string& url) {
  opened.push_back(url);
  for (const auto& [id, installedURL] : installed_) {
    if (installedURL != url) continue;
    // A named copy: clang before 16 cannot capture a structured binding.
    const std::string& bundle = id;
    const bool running = std::any_of(apps_.begin(), apps_.end(), [&](const App& a) { return a.bundleID == bundle; });
    if (!running) launch(id);
    return;
  }
}

void SimWorkspace::activate(long pid) {
  activated.push_back(pid);
  // Every flag is rewritten, so an unknown pid leaves no application active.
  for (auto& app : apps_) app.active = app.pid == pid;
}

long SimWorkspace::launch(const std::string& bundleID) {
  App app;
  app.bundleID = bundleID;
  return launch(std::move(app));
}

long SimWorkspace::launch(App app) {
  // Pids count up and are not reused after a quit: the first launch gets 100, the next 101.
  app.pid = nextPid_++;
  apps_.push_back(app);
  loop_.post([this, bundleID = app.bundleID] { observers_.notify(Event::launched, bundleID); });
  return app.pid;
}

void SimWorkspace::quit(long pid) {
  auto it = std::find_if(apps_.begin(), apps_.end(), [&](const App& a) { return a.pid == pid; });
  if (it == apps_.end()) return;
  // Copied first, because the erase destroys the entry the iterator points to.
  const std::string bundleID = it->bundleID;
  apps_.erase(it);
  loop_.post([this, bundleID] { observers_.notify(Event::terminated, bundleID); });
}

// Removes every instance with this identifier but posts a single notice, and none when nothing
// matched.
void SimWorkspace::terminate(const std::string& bundleID) {
  const auto before = apps_.size();
  std::erase_if(apps_, [&](const App& a) { return a.bundleID == bundleID; });
  if (apps_.size() == before) return;
  loop_.post([this, bundleID] { observers_.notify(Event::terminated, bundleID); });
}

void SimWorkspace::setFrontmost(const std::string& bundleID) {
  for (auto& app : apps_) app.active = app.bundleID == bundleID;
}

std::uint32_t SimDisplaySleep::preventIdleDisplaySleep(const std::string& reason) {
  lastReason = reason;
  ++taken;
  const auto id = next_++;
  held.insert(id);
  return id;
}

std::optional<LogicMenu::Item> SimLogicMenu::find(std::string_view menu, std::string_view prefix,
                                                  const std::vector<std::string>& skipping, bool evenIfOff) {
  for (const auto& m : menus) {
    if (m.title != menu) continue;
    for (const auto& entry : m.items) {
      if (entry.title.substr(0, prefix.size()) != prefix) continue;
      // The prefix must start the title, but a skipped word rules an item out anywhere in it.
      const bool skipped = std::any_of(skipping.begin(), skipping.end(),
                                       [&](const std::string& s) { return entry.title.find(s) != std::string::npos; });
      if (skipped) continue;
      // The first match decides: a switched-off item is not passed over for a later one.
      if (!evenIfOff && !entry.enabled) return std::nullopt;
      // The item owns a copy of the title, so later changes to the menus don't affect it.
      return Item{entry.title, std::make_shared<const std::string>(entry.title)};
    }
  }
  return std::nullopt;
}

bool SimLogicMenu::press(const Item& item) {
  pressed.push_back(item.title);
  if (onPress) onPress(item.title);
  return pressReports;
}

}  // namespace kestrova
