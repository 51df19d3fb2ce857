#pragma once
// The DAW's menu bar read through the accessibility service. Runs on the caller's thread (the loop), without
// the reader's worker: a menu command is pressed at once or falls back to the surface.

#include "platform/accessibility.h"
#include "platform/logic_menu.h"
#include "reader/ax_access.h"

namespace kestrova {

class AXLogicMenu final : public LogicMenu {
 public:
  explicit AXLogicMenu(Accessibility& platform) : access_(platform) {}

  std::optional<Item> find(std::string_view menu, std::string_view prefix, const std::vector<std::string>& skipping,
                           bool evenIfOff) override;
  bool press(const Item& item) override;

 private:
  AXAccess access_;
};

}  // namespace kestrova
