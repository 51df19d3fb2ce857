#pragma once
// The running program on Linux: every long-lived object, created in start order and kept until the loop ends. This
// is where the Linux backends are chosen; nothing outside platform/linux, shell/gtk and this folder names them.

#include "controller/controller.h"
#include "platform/linux/asio_loop.h"
#include "platform/linux/autostart_login_item.h"
#include "platform/linux/avahi_advertiser.h"
#include "platform/linux/dbus_display_sleep.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/glib_pump.h"
#include "platform/linux/inert_accessibility.h"
#include "platform/linux/linux_workspace.h"
#include "platform/linux/logind_screen_lock.h"
#include "platform/linux/midi_backend.h"
#include "platform/linux/no_window_capture.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/terminal_pairing_question.h"
#include "platform/pairing_question.h"
#include "platform/pairing_store.h"
#include "platform/serial_queue.h"
#include "platform/shared_key.h"
#include "platform/user_defaults.h"
#include "reader/ardour/ardour_reader.h"
#include "reader/ax_logic_ax.h"
#include "reader/ax_logic_menu.h"
#include "reader/track_colors.h"
#include "relay/pairing.h"
#include "relay/relay.h"
#include "server/device_keys.h"
#include "server/server.h"
#include "shell/key_fetch.h"
#include "shell/linux/desktop_module.h"
#include "shell/options.h"
#include "shell/relay_link.h"
#include "shell/shell.h"
#include "sim/demo_daw.h"
#include "surface/mcu.h"

#include <boost/asio/signal_set.hpp>

#include <iosfwd>
#include <memory>
#include <string>

namespace kestrova {

// The demo's window is a picture the program paints itself: reading its colours needs nobody's permission.
class DemoCaptureAccess final : public ScreenCaptureAccess {
 public:
  bool preflight() const override { return true; }
  void request() override {}
};

class App {
 public:
  explicit App(const Options& options);
  ~App();

  // Starts controller and server, prints the start-up summary to `out`, and runs until Ctrl-C or SIGTERM.
  int run(std::ostream& out);

  // The one line a person sees on start.
  std::string summary() const;
  // How this launch came about, as the shell will be told.
  const Launch& launch() const { return launch_; }

 private:
  Controller::Services services();
  Accessibility& accessibility() { return demo_ ? static_cast<Accessibility&>(demo_->accessibility()) : inertAX_; }
  WindowCapture& capture() { return demo_ ? static_cast<WindowCapture&>(demo_->capture()) : noCapture_; }

  // The QR code of the page's address with the key, for the terminal (--qr).
  std::string pageCode();
  void browsersKnown();
  // Replaces the shared key (kestrova-link --new-key): the watch must pair again, the relay moves to the new key.
  void newKey();
  // The program's reads, on the fetches' threads: the system key store, the user defaults' older key, or a new
  // key; and the list of paired browsers as stored (empty when there is none), or KeyFetch::unreadable.
  static std::string readSystemKey();
  static std::string readSystemBrowsers();

  AsioLoop loop_;
  // This user's stores, installed as the program's.
  std::unique_ptr<UserDefaults> defaults_ = makeSystemUserDefaults();
  std::unique_ptr<PairingStore> pairingStore_ = makeSystemPairingStore();
  std::unique_ptr<KeyStore> keyStore_ = makeSystemKeyStore();
  SharedKey sharedKey_{*keyStore_, *defaults_};
  GlibPump glib_;  // GTK and the D-Bus services run on the same loop
  Launch launch_;
  bool qr_ = false;
  DesktopParts desktop_;           // no desktop without a display
  std::unique_ptr<DemoDAW> demo_;  // the built-in DAW stand-in, with --demo
  OpenedMidi midi_;                // the real virtual ports, without it
  MCU mcu_;
  LinuxWorkspace workspace_;
  LinuxAccessibilityTrust trust_;
  DbusDisplaySleep displaySleep_;
  LogindScreenLock screenLock_;
  InertAccessibility inertAX_;  // nothing to read on Linux: the reader and menus run, untrusted
  AXLogicMenu menu_{accessibility()};
  AXLogicAX ax_{loop_, accessibility()};
  NoWindowCapture noCapture_;
  DemoCaptureAccess demoCapture_;
  UtilityThreads background_;
  TrackColors colors_{loop_, capture(), background_};
  std::unique_ptr<ardour::ArdourReader> ardour_;  // Ardour's session and live link, unless switched off
  Controller controller_;
  std::unique_ptr<PairingQuestion> question_;  // in a window on the desktop; otherwise on the terminal
  KeyFetch key_{loop_, readSystemKey};
  KeyFetch browsersFetch_{loop_, readSystemBrowsers};
  DeviceKeys devices_;
  SerialQueue keyWriter_{"kestrova.keys"};  // the key store may wait on a keyring: never on the loop
  Server server_;
  Relay relay_;
  Pairing pairing_;
  RelayClientLink relayLink_;
  AutostartLoginItem loginItem_;
  AvahiAdvertiser advertiser_;  // withdraws the announcement when the program ends
  Shell shell_;
  std::unique_ptr<SingleInstance> instance_;
  boost::asio::signal_set signals_;
};

}  // namespace kestrova
