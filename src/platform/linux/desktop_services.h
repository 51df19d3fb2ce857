#pragma once
// Linux stand-ins for the desktop services the controller uses. No Linux process carries a bundle
// identifier, so neither DAW is ever found running; there is no accessibility permission to hold; display
// sleep and the lock screen are left to the desktop for now.

#include "platform/accessibility_trust.h"
#include "platform/display_sleep.h"
#include "platform/logic_menu.h"
#include "platform/screen_lock.h"
#include "platform/workspace.h"

namespace kestrova {

class LinuxWorkspace final : public Workspace {
 public:
  std::vector<App> runningApplications() const override { return {}; }
  Token observe(Observer observer) override { return observers_.add(std::move(observer)); }
  std::optional<std::string> urlForBundleID(std::string_view) const override { return std::nullopt; }
  void openInBackground(const std::string&) override {}
  void activate(long) override {}
  bool seesApplications() const override { return false; }
  // For a backend that learns of launches and quits (called on the loop thread).
  void notify(Event event, const std::string& bundleID) { observers_.notify(event, bundleID); }

 private:
  WorkspaceObservers observers_;
};

class LinuxAccessibilityTrust final : public AccessibilityTrust {
 public:
  bool isTrusted() const override { return false; }
  bool requestTrust() override { return false; }
};

class InertDisplaySleep final : public DisplaySleep {
 public:
  std::uint32_t preventIdleDisplaySleep(const std::string&) override { return 0; }
  void release(std::uint32_t) override {}
};

class InertScreenLock final : public ScreenLock {
 public:
  bool isLocked() const override { return false; }
};

class InertLogicMenu final : public LogicMenu {
 public:
  std::optional<Item> find(std::string_view, std::string_view, const std::vector<std::string>&, bool) override {
    return std::nullopt;
  }
  bool press(const Item&) override { return false; }
};

}  // namespace kestrova
