/*
 * Brings up the program's parts, then keeps the status icon fresh and opens the onboarding window
 * on request. The announcement waits for the server because it needs the port that was bound; with
 * no port nothing is published. A timer hands the icon and rows of menu_ to the desktop UI, and
 * menu clicks come back through the callbacks menu_ was given. Without a UI the other parts still
 * start and the widget calls do nothing.
 */
#include "shell/shell.h"

#include "controller/controller.h"
#include "platform/login_item.h"
#include "platform/service_advertiser.h"
#include "server/server.h"
#include "shell/local_announcement.h"
#include "shell/relay_link.h"

#include <iostream>

namespace kestrova {

// menu_ is built from p_, which works because p_ is declared first. Its callbacks capture this, so
// they rely on the Shell staying at one address.
Shell::Shell(Parts parts)
    : p_(std::move(parts)),
      menu_(StatusMenu::Sources{p_.controller, p_.server, p_.relay, p_.trust, p_.loginItem, [this] { showWelcome(); },
                                [this] {
                                  if (p_.quit) p_.quit();
                                }}) {}

Shell::~Shell() { iconTimer_.cancel(); }

void Shell::start(const Launch& launch) {
  p_.controller.start();
  p_.server.start();
  if (p_.advertiser) {
    if (const auto port = p_.server.boundPort()) {
      p_.advertiser->publish(announcedName(p_.computerName), watchServerServices(p_.computerName, *port));
    }
  }
  p_.relay.start();
  if (p_.startPairing) p_.startPairing();
  if (p_.ui) {
    p_.ui->showStatusItem(menu_);
    refreshIcon();
    iconTimer_ = p_.loop.every(iconInterval, lifetime_.guard([this] { refreshIcon(); }));
    if (!p_.ui->hasTrayHost()) {
      // Has to be set before the first showWelcome(): the model is built once and gets its window
      // controls from this flag at that moment.
      trayless_ = true;
      const std::string_view line =
          "Kestrova Link: no panel on this desktop shows status icons, so Quit and Open at Login are in the Kestrova "
          "Link window (start Kestrova Link again to show it).";
      if (p_.notice) {
        p_.notice(line);
      } else {
        std::cerr << line << std::endl;
      }
    }
  }
  // Registration errors change nothing: the menu shows the state as it is.
  if (launch.registersLoginItem() && (!p_.loginItem.enabled() || !p_.loginItem.current())) p_.loginItem.enable();
  if (launch.showsWelcome()) showWelcome();
}

void Shell::showWelcome() {
  if (!p_.ui) return;
  if (!welcome_) {
    WelcomeModel::Sources sources{p_.loop,    p_.controller,   p_.server, p_.relay, p_.trust,
                                  p_.capture, p_.computerName, nullptr,   nullptr};
    if (trayless_) {
      sources.loginItem = &p_.loginItem;
      sources.quit = [this] {
        if (p_.quit) p_.quit();
      };
    }
    welcome_ = std::make_unique<WelcomeModel>(std::move(sources));
  }
  welcome_->refresh();
  p_.ui->showWelcome(*welcome_);
}

void Shell::refreshIcon() {
  if (p_.ui) p_.ui->refreshStatusItem(menu_.icon(), menu_.rows());
}

}  // namespace kestrova
