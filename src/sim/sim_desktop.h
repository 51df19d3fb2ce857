#pragma once
// Simulated desktop services for tests and the demo: a workspace whose applications a test starts, quits
// and brings forward; a switchable accessibility permission and lock screen; a display-sleep assertion
// that can be inspected; and a DAW menu bar of plain titles.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility_trust.h"
#include "platform/display_sleep.h"
#include "platform/logic_menu.h"
#include "platform/main_loop.h"
#include "platform/screen_lock.h"
#include "platform/workspace.h"

namespace kestrova {

class SimWorkspace final : public Workspace {
 public:
  explicit SimWorkspace(MainLoop& loop) : loop_(loop) {}

  std::vector<App> runningApplications() const override { return apps_; }
  Token observe(Observer observer) override { return observers_.add(std::move(observer)); }
  std::optional<std::string> urlForBundleID(std::string_view bundleID) const override;
  void openInBackground(const std::string& url) override;
  void activate(long pid) override;
  bool seesApplications() const override { return !blind; }

  // Starts an application (in the background); observers hear of it on the loop, as from the system.
  long launch(const std::string& bundleID);
  // Any program, for example one connected to our MIDI endpoints (bundle identifier empty, `midiPeer` set).
  long launch(App app);
  void terminate(const std::string& bundleID);
  void quit(long pid);
  void setFrontmost(const std::string& bundleID);
  // Makes an application installed, so that it can be opened; opening it launches it.
  void install(const std::string& bundleID, const std::string& url) { installed_.push_back({bundleID, url}); }

  std::vector<std::string> opened;  // URLs asked to open
  std::vector<long> activated;      // pids asked to come forward
  bool blind = false;               // a system whose applications carry no bundle identifiers, as on Linux

 private:
  MainLoop& loop_;
  std::vector<App> apps_;
  std::vector<std::pair<std::string, std::string>> installed_;
  long nextPid_ = 100;
  WorkspaceObservers observers_;
};

class SimAccessibilityTrust final : public AccessibilityTrust {
 public:
  bool isTrusted() const override { return trusted; }
  bool requestTrust() override {
    ++prompts;
    return trusted;
  }
  bool trusted = false;
  int prompts = 0;
};

class SimDisplaySleep final : public DisplaySleep {
 public:
  std::uint32_t preventIdleDisplaySleep(const std::string& reason) override;
  void release(std::uint32_t assertion) override { held.erase(assertion); }
  std::set<std::uint32_t> held;
  std::string lastReason;
  int taken = 0;

 private:
  std::uint32_t next_ = 1;
};

class SimScreenLock final : public ScreenLock {
 public:
  bool isLocked() const override { return locked; }
  bool locked = false;
};

// A menu bar of titled menus; finding follows the same rules as on the real DAW.
class SimLogicMenu final : public LogicMenu {
 public:
  struct Entry {
    std::string title;
    bool enabled = true;
  };
  struct Menu {
    std::string title;
    std::vector<Entry> items;
  };

  std::optional<Item> find(std::string_view menu, std::string_view prefix, const std::vector<std::string>& skipping,
                           bool evenIfOff) override;
  bool press(const Item& item) override;

  std::vector<Menu> menus;
  std::vector<std::string> pressed;                 // titles, in order
  std::function<void(const std::string&)> onPress;  // lets a simulated DAW act on the item
  bool pressReports = true;                         // what a press reports, whatever it did
};

}  // namespace kestrova
