#pragma once
// The status item: its icon, chosen from the surface, and its menu, rebuilt from the current state each time it is
// shown. Plain data, so that the widgets only draw it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

class AccessibilityTrust;
class Controller;
class LoginItem;
class RelayLink;
class Server;

enum class StatusIcon { recording, online, offline };

// Recording (Record and Play lit) wins over online.
StatusIcon statusIconFor(const std::array<std::uint8_t, 128>& lights, bool online);
// The icon's file name in the icon theme (without extension).
std::string iconName(StatusIcon icon);

struct MenuRow {
  enum class Kind { status, action, separator };
  enum class Action { none, allow, showWelcome, toggleLogin, quit };
  Kind kind = Kind::separator;
  std::string text;
  Action action = Action::none;
  bool checked = false;  // a check mark beside the row
  std::string key;       // keyboard equivalent, "q" for Quit

  bool operator==(const MenuRow&) const = default;
};

class StatusMenu {
 public:
  static constexpr double watchConnectedFor = 30.0;

  struct Sources {
    Controller& controller;
    Server& server;
    RelayLink& relay;
    // Null where the system has no such permission to give (Linux): the menu then has no "Allow" row.
    AccessibilityTrust* trust;
    LoginItem& loginItem;
    std::function<void()> showWelcome;
    std::function<void()> quit;
  };

  explicit StatusMenu(Sources sources) : s_(std::move(sources)) {}

  StatusIcon icon() const;
  // The rows as the menu shows them now.
  std::vector<MenuRow> rows() const;
  // Runs a row's action. Failures change nothing; the next rows() shows the state as it is.
  void perform(MenuRow::Action action);

 private:
  Sources s_;
};

}  // namespace kestrova
