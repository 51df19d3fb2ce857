#pragma once
// The running program: every long-lived object, created in start order and kept until the loop ends.

#include "controller/controller.h"
#include "platform/linux/asio_loop.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/midi_backend.h"
#include "reader/logic_ax.h"
#include "relay/pairing.h"
#include "relay/relay.h"
#include "server/server.h"
#include "shell/options.h"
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
  OpenedMidi midi_;
  MCU mcu_;
  LinuxWorkspace workspace_;
  LinuxAccessibilityTrust trust_;
  InertDisplaySleep displaySleep_;
  InertScreenLock screenLock_;
  InertLogicMenu menu_;
  InertLogicAX ax_;
  Controller controller_;
  Server server_;
  Relay relay_;
  Pairing pairing_;
  boost::asio::signal_set signals_;
};

}  // namespace kestrova
