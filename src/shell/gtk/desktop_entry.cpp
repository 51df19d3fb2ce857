// The desktop module's entry point: the program finds it by name after loading the module.

#include "shell/gtk/gtk_desktop.h"
#include "shell/gtk/gtk_pairing_panel.h"
#include "shell/linux/desktop_module.h"

extern "C" __attribute__((visibility("default"))) void kestrova_open_desktop(kestrova::DesktopParts* parts) {
  parts->desktop = kestrova::GtkDesktop::open();
  if (parts->desktop) parts->newPanel = [] { return std::make_unique<kestrova::GtkPairingPanel>(); };
}
