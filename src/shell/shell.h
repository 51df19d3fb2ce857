#pragma once
// The application shell: starts the parts in their fixed order, keeps the status item current, registers the
// login item and decides whether the onboarding window opens. Widgets sit behind DesktopUI, so that the shell runs
// the same with GTK, without a display, and in tests.

#include "platform/main_loop.h"
#include "shell/status_menu.h"
#include "shell/welcome_model.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

class AccessibilityTrust;
class Controller;
class LoginItem;
class RelayLink;
class Server;
class ServiceAdvertiser;
class UserDefaults;

class DesktopUI {
 public:
  virtual ~DesktopUI() = default;
  // Creates the status item; its rows' actions go to `menu`.
  virtual void showStatusItem(StatusMenu& menu) = 0;
  // The icon, and the rows the menu shows from now on.
  virtual void refreshStatusItem(StatusIcon icon, const std::vector<MenuRow>& rows) = 0;
  // Creates the onboarding window on first use, brings it to the front.
  virtual void showWelcome(WelcomeModel& model) = 0;
  // Whether the desktop has somewhere to show the status icon (a tray or a panel that hosts status items).
  virtual bool hasTrayHost() const { return true; }
};

// How this launch came about, and what it should therefore do.
struct Launch {
  bool desktop = false;       // a display to show widgets on
  bool portSet = false;       // KESTROVA_PORT is set: a development run
  bool atLogin = false;       // started by the login item (--login)
  bool noWelcome = false;     // the user default "NoWelcome"
  bool forceWelcome = false;  // --welcome
  bool demo = false;          // --demo: a try-out beside any installed copy

  // Development runs and demos stand alone: they write no autostart entry and leave a running copy be.
  bool standsAlone() const { return portSet || demo; }
  // The autostart entry is written (or pointed at this program) on desktop launches that do not stand alone.
  bool registersLoginItem() const { return desktop && !standsAlone(); }
  // Whether finding the program already running asks it to show its window: not from a start at login.
  bool reopensRunning() const { return !atLogin || forceWelcome; }
  bool showsWelcome() const { return desktop && (forceWelcome || (!atLogin && !portSet && !noWelcome)); }
};

class Shell {
 public:
  static constexpr double iconInterval = 1.0;

  struct Parts {
    MainLoop& loop;
    Controller& controller;
    Server& server;
    RelayLink& relay;
    LoginItem& loginItem;
    DesktopUI* ui = nullptr;  // null: no widgets
    // The permissions the menu and the onboarding window can ask for; null where the system has no such permission.
    AccessibilityTrust* trust = nullptr;
    ScreenCaptureAccess* capture = nullptr;
    std::string computerName = "Mac";
    std::function<void()> startPairing;  // the pairing announcer, once there is one
    std::function<void()> quit;
    ServiceAdvertiser* advertiser = nullptr;  // announces the watch server on the local network; null: not at all
    // Where the one line about a desktop without a tray goes (default: standard error).
    std::function<void(std::string_view)> notice;
  };

  explicit Shell(Parts parts);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Controller, server, its announcement on the local network, relay, pairing announcer, status item and its timer,
  // login item, onboarding window.
  void start(const Launch& launch);
  // The menu's "Set Up Kestrova…", and a launch that asks for it.
  void showWelcome();
  void refreshIcon();

  StatusMenu& menu() { return menu_; }
  // Absent until the onboarding window is first shown.
  WelcomeModel* welcome() { return welcome_.get(); }

 private:
  Parts p_;
  StatusMenu menu_;
  std::unique_ptr<WelcomeModel> welcome_;
  bool trayless_ = false;  // no status icon to be seen: the window has Quit and "Open at Login"
  Repeating iconTimer_;
  Lifetime lifetime_;
};

}  // namespace kestrova
