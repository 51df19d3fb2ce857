#pragma once
// The onboarding checklist as data: what the window shows, re-read once a second once it exists, and the pairing
// code a person asks for. The window only draws it and forwards button presses.

#include "platform/main_loop.h"
#include "shell/qr_code.h"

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

// The Screen Recording permission (track colours come from a capture of the DAW's window).
class ScreenCaptureAccess {
 public:
  virtual ~ScreenCaptureAccess() = default;
  virtual bool preflight() const = 0;
  // Asks the system, and opens the settings page where the person allows it.
  virtual void request() = 0;
};

class WelcomeModel {
 public:
  static constexpr double refreshInterval = 1.0;
  static constexpr double watchConnectedFor = 30.0;
  static constexpr const char* logicBundleID = "com.apple.logic10";

  struct Sources {
    MainLoop& loop;
    Controller& controller;
    Server& server;
    RelayLink& relay;
    // Null where the system has no such permission to give (Linux): the rows then say what holds there.
    AccessibilityTrust* trust = nullptr;
    ScreenCaptureAccess* capture = nullptr;
    std::string computerName = "Mac";
    // Given when no status icon can be shown: the window then offers "Open at Login" and Quit itself.
    LoginItem* loginItem = nullptr;
    std::function<void()> quit;
  };

  // What sits at the right of a row.
  enum class Accessory { none, allowAccess, allowColors, useCode };
  struct Step {
    bool done = false;
    std::string title;
    std::string detail;
    Accessory accessory = Accessory::none;
    bool enabled = true;  // the accessory button can be pressed

    bool operator==(const Step&) const = default;
  };

  static constexpr const char* title = "Kestrova Link";
  static constexpr const char* subtitle = "Connects Kestrova on your Apple Watch to your DAW.";
  static constexpr const char* codeHint = "On your watch, tap Enter Code and type this. It works for 10 minutes.";
  static constexpr const char* pageTitle = "Use in a browser";
  static constexpr const char* pageCodeHint =
      "Scan with your phone's camera to open the remote, already paired. It holds the key: show it only to your own "
      "devices.";
  static constexpr const char* pageCodeMissing = "Not available until the key is ready";

  // Starts the one-second refresh.
  explicit WelcomeModel(Sources sources);
  WelcomeModel(const WelcomeModel&) = delete;
  WelcomeModel& operator=(const WelcomeModel&) = delete;
  ~WelcomeModel();

  void refresh();
  // The "Use a Code" button.
  void newCode();
  // The "Allow…" buttons.
  void allowAccess();
  void allowColors();
  // The window's own "Open at Login" and Quit, when it has them.
  bool hasWindowControls() const { return s_.loginItem != nullptr; }
  void toggleLogin();
  void quit();

  // The four checklist rows, top to bottom.
  std::vector<Step> steps() const;
  // The line at the foot of the window: where the program stays once the window is closed.
  std::string footer() const;
  // The code block's big text, while it is shown.
  std::optional<std::string> codeBlock() const;

  // The browser remote's address on the local network with the key, as a QR code for a phone's camera; absent
  // without an address. It pairs whoever scans it: show it only on request.
  std::optional<QrCode> pageCode() const;
  // The page's address the code holds: through the relay when it is on, else on the local network.
  std::string link(bool withKey) const;
  // The same address without the key, as text a person may copy.
  std::string pageAddress() const;
  // The "Show QR Code" button, and closing the window, which puts the code away.
  void togglePageCode();
  void hidePageCode();

  // The paired browsers as the window lists them (no keys), and their Forget buttons.
  struct Browser {
    std::string name;
    std::string detail;  // "192.168.1.23, paired 2026-12-18 03:10, last seen 03:12"

    bool operator==(const Browser&) const = default;
  };
  std::vector<Browser> browsers() const;
  void forget(const std::string& name);
  // "New Key…": replaces the shared key, after the window has shown newKeyWarning and the person agreed.
  static constexpr const char* newKeyWarning =
      "A new key replaces the one the watch uses: the watch, and the relay with it, stop working until the watch "
      "pairs again. Paired browsers keep their own keys.";
  bool canMakeNewKey() const;
  void newKey();

  // "ABCDEF" as "ABC DEF": the first three characters, a space and the last three.
  static std::string displayCode(const std::string& code);

  // Called after every change of a field below; the window redraws.
  std::function<void()> onChange;

  // ---- Fields, in the order of the window's model ----
  std::string logic;
  bool logicOK = false;
  std::string dawTitle = "Logic Pro";  // the first step's title: the DAW found running, else Logic Pro
  bool access = false;
  bool colors = false;
  bool watchOK = false;
  std::optional<std::string> code;
  bool codeBusy = false;
  bool openAtLogin = false;  // the login item's state, with the window's own controls
  bool showingPageCode = false;

 private:
  void changed();

  Sources s_;
  std::string pageLink_;           // while the code is shown: the link it holds, so that a new address redraws it
  std::vector<Browser> browsers_;  // as last drawn, so that a change (a browser paired, seen, forgotten) redraws
  Repeating timer_;
  Lifetime lifetime_;
};

}  // namespace kestrova
