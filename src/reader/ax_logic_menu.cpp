/*
 * Looks up a menu command by its title and presses it, in two separate calls. find() walks from
 * the running application to its menu bar and returns the title with a handle to the element;
 * press() needs that handle and does not search again.
 */
#include "reader/ax_logic_menu.h"

#include <algorithm>
#include <memory>

namespace kestrova {

std::optional<LogicMenu::Item> AXLogicMenu::find(std::string_view menu, std::string_view prefix,
                                                 const std::vector<std::string>& skipping, bool evenIfOff) {
  auto& platform = access_.platform;
  const auto pids = platform.runningApplications(AXAccess::logicBundleID);
  if (pids.empty()) return std::nullopt;
  const ax::Element app = platform.applicationElement(pids.front());
  auto menuBar = access_.element(app, "AXMenuBar");
  if (!menuBar) return std::nullopt;
  for (const auto& barItem : access_.children(*menuBar)) {
    auto title = access_.value(barItem, "AXTitle");
    auto text = title ? std::get_if<std::string>(&*title) : nullptr;
    if (!text || *text != menu) continue;
    // A bar item holds its menu, and the menu holds the commands. Commands in nested submenus are
    // not searched.
    for (const auto& submenu : access_.children(barItem)) {
      for (const auto& item : access_.children(submenu)) {
        auto itemTitle = access_.value(item, "AXTitle");
        auto itemText = itemTitle ? std::get_if<std::string>(&*itemTitle) : nullptr;
        if (!itemText || !itemText->starts_with(prefix)) continue;
        // A skipped word may stand anywhere in the title, and case matters.
        const bool skipped = std::any_of(skipping.begin(), skipping.end(), [&](const std::string& word) {
          return itemText->find(word) != std::string::npos;
        });
        if (skipped) continue;
        // The first match decides: a switched-off Undo is not passed over for an older one further down.
        if (!evenIfOff && access_.boolean(item, "AXEnabled") != true) return std::nullopt;
        // The handle owns its own copy of the element, so it outlives the lists read here. press()
        // casts it back to this exact type, so the two must change together.
        return Item{*itemText, std::make_shared<const ax::Element>(item)};
      }
    }
  }
  return std::nullopt;
}

bool AXLogicMenu::press(const Item& item) {
  auto element = std::static_pointer_cast<const ax::Element>(item.element);
  if (!element || !*element) return false;
  return access_.platform.performAction(*element, "AXPress");
}

}  // namespace kestrova
