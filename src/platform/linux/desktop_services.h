#pragma once
// Linux stand-ins for the desktop services the controller uses: there is no accessibility permission to hold;
// display sleep and the lock screen are left to the desktop for now. (The workspace is linux_workspace.h.)

#include "platform/accessibility_trust.h"
#include "platform/display_sleep.h"
#include "platform/logic_menu.h"
#include "platform/screen_lock.h"

namespace kestrova {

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
