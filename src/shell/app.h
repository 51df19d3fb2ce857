#pragma once
// The running program: every long-lived object, created in start order and kept until the loop ends.

#include "controller/controller.h"
#include "platform/linux/asio_loop.h"
#include "platform/linux/autostart_login_item.h"
#include "platform/linux/dbus_display_sleep.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/glib_pump.h"
#include "platform/linux/logind_screen_lock.h"
#include "platform/linux/midi_backend.h"
#include "platform/linux/single_instance.h"
#include "platform/pairing_question.h"
#include "reader/logic_ax.h"
#include "relay/pairing.h"
#include "relay/relay.h"
#include "server/server.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/options.h"
#include "shell/relay_link.h"
#include "shell/shell.h"
#include "surface/mcu.h"

#include <boost/asio/signal_set.hpp>

#include <iosfwd>
#include <memory>
#include <string>

namespace kestrova {

class App {
 public:
  explicit App(const Options& options);
  ~App();

  // Starts controller and server, prints the start-up summary to `out`, and runs until Ctrl-C or SIGTERM.
  int run(std::ostream& out);

  // The one line a person sees on start.
  std::string summary() const;

 private:
  AsioLoop loop_;
  GlibPump glib_;  // GTK and the D-Bus services run on the same loop
  Launch launch_;
  std::unique_ptr<GtkDesktop> desktop_;  // null without a display
  OpenedMidi midi_;
  MCU mcu_;
  LinuxWorkspace workspace_;
  LinuxAccessibilityTrust trust_;
  DbusDisplaySleep displaySleep_;
  LogindScreenLock screenLock_;
  InertLogicMenu menu_;
  InertLogicAX ax_;
  Controller controller_;
  std::unique_ptr<PairingQuestion> question_;  // in a window on the desktop; otherwise on the terminal
  Server server_;
  Relay relay_;
  Pairing pairing_;
  RelayClientLink relayLink_;
  AutostartLoginItem loginItem_;
  Shell shell_;
  std::unique_ptr<SingleInstance> instance_;
  boost::asio::signal_set signals_;
};

}  // namespace kestrova
