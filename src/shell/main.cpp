// kestrova-link: process entry.

#include "platform/linux/asio_loop.h"
#include "shell/options.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

using namespace kestrova;

int main(int argc, char** argv) {
  const ParsedOptions parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::cerr << "kestrova-link: " << parsed.error << "\n";
    return 2;
  }
  if (parsed.options.help) {
    std::cout << helpText();
    return 0;
  }
  if (parsed.options.version) {
    std::cout << "kestrova-link " << KESTROVA_VERSION << "\n";
    return 0;
  }
  // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the process;
  // ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  AsioLoop loop;
  MainLoop::install(&loop);
  boost::asio::signal_set signals(loop.io(), SIGINT, SIGTERM);
  // Asio runs this as an ordinary handler on the loop's io context, not in signal context, so it
  // may call stop(); run() below then returns.
  signals.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });

  std::cout << "Kestrova Link " << KESTROVA_VERSION << ": waiting for a DAW. Press Ctrl-C to quit." << std::endl;
  loop.run();
  return 0;
}
