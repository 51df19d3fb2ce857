#pragma once
// Items of the DAW's menu bar, for the commands that have no surface button or work better through the menu.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

class LogicMenu {
 public:
  struct Item {
    std::string title;                    // the item's full title
    std::shared_ptr<const void> element;  // the backend's handle of the item
  };

  virtual ~LogicMenu() = default;

  // The first item of menu `menu` whose title begins with `prefix` and contains none of `skipping`.
  // Unless `evenIfOff`, a first match that is switched off gives nothing (later matches are not tried).
  virtual std::optional<Item> find(std::string_view menu, std::string_view prefix,
                                   const std::vector<std::string>& skipping, bool evenIfOff) = 0;
  // Presses a found item. False when the press could not be delivered.
  virtual bool press(const Item& item) = 0;
};

}  // namespace kestrova
