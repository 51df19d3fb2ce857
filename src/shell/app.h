#pragma once
// The running program: every long-lived object, created in start order and kept until the loop ends.

#include "controller/controller.h"
#include "platform/linux/asio_loop.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/midi_backend.h"
#include "platform/linux/no_window_capture.h"
#include "reader/logic_ax.h"
#include "reader/sim_logic_ax.h"
#include "server/server.h"
#include "shell/options.h"
#include "sim/demo_daw.h"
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
  Controller::Services services();
  void showDemoWindow();

  AsioLoop loop_;
  std::unique_ptr<DemoDAW> demo_;  // the built-in DAW stand-in, with --demo
  OpenedMidi midi_;                // the real virtual ports, without it
  MCU mcu_;
  LinuxWorkspace workspace_;
  LinuxAccessibilityTrust trust_;
  InertDisplaySleep displaySleep_;
  InertScreenLock screenLock_;
  InertLogicMenu menu_;
  InertLogicAX ax_;
  SimLogicAX demoAX_;
  Controller controller_;
  Server server_;
  boost::asio::signal_set signals_;
};

}  // namespace kestrova
