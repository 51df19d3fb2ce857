#pragma once
// The desktop widgets on GTK 3: the status icon and its menu through Ayatana AppIndicator, and the onboarding
// window. They draw the shell's models and hand presses back to them; GTK runs on the loop thread.

#include "shell/shell.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;

namespace kestrova {

class GtkDesktop final : public DesktopUI {
 public:
  // Opens the display; null when there is none to open.
  static std::unique_ptr<GtkDesktop> open();
  ~GtkDesktop() override;

  void showStatusItem(StatusMenu& menu) override;
  void refreshStatusItem(StatusIcon icon, const std::vector<MenuRow>& rows) override;
  void showWelcome(WelcomeModel& model) override;
  bool hasTrayHost() const override;

  // Where the program's SVG icons are: the installed icon folder, or the source tree's when run from a build.
  static std::string iconFolder();

 private:
  struct Welcome;
  GtkDesktop() = default;
  void rebuildMenu(const std::vector<MenuRow>& rows);
  void showRealTick(GtkWidget* item, MenuRow::Action action);

  StatusMenu* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menuWidget_ = nullptr;
  std::vector<MenuRow> shownRows_;
  std::string shownIcon_;
  std::unique_ptr<Welcome> welcome_;
};

}  // namespace kestrova
