#pragma once
// The desktop widgets live in a module of their own, loaded only when there is a display to show them on: GTK and
// the libraries under it would cost a computer without a desktop several megabytes of memory for nothing.

#include "platform/pairing_question.h"
#include "shell/shell.h"

#include <functional>
#include <memory>
#include <string>

namespace kestrova {

// What the module hands over once it has opened the display.
struct DesktopParts {
  std::unique_ptr<DesktopUI> desktop;  // null when the display could not be opened
  std::function<std::unique_ptr<PairingPanel>()> newPanel;
};

// The module's file name, and its one entry point: `void kestrova_open_desktop(DesktopParts*)`.
inline constexpr const char* kDesktopModuleFile = "kestrova-desktop.so";
inline constexpr const char* kDesktopEntry = "kestrova_open_desktop";
using DesktopEntry = void (*)(DesktopParts*);

// Loads the module, from beside the program (a build tree) or else from the installed library folder, and opens the
// display. When the module cannot be loaded, `problem` says why and no desktop
// comes back; a display that cannot be opened leaves `problem` empty.
DesktopParts openDesktopModule(std::string& problem);

}  // namespace kestrova
