// A watch server to point load generators at: bench_server_host PORT [SECONDS] [STATE_FILE]
// Serves until SIGINT/SIGTERM or SECONDS (default 120) pass. With STATE_FILE, writes the current state document
// there first (for the static-file comparison) and prints its size.

#include "server_world.h"

#include "common/json_text.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

using namespace kestrova;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_server_host PORT [SECONDS] [STATE_FILE]\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  bench::raiseDescriptorLimit();
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const double seconds = argc > 2 ? std::atof(argv[2]) : 120;

  bench::World world;
  world.runUntil([&] { return world.mcu.online; }, 5);
  if (!world.server.listen(port)) return 1;

  if (argc > 3) {
    world.server.check();
    const std::string state = jsonCompact(world.controller.snapshot(world.server.version));
    std::ofstream(argv[3], std::ios::binary) << state;
    std::cout << "state document: " << state.size() << " bytes" << std::endl;
  }
  std::cout << "listening on " << world.server.listeningText() << std::endl;

  boost::asio::signal_set signals(world.loop.io(), SIGINT, SIGTERM);
  bool stop = false;
  signals.async_wait([&](const boost::system::error_code&, int) { stop = true; });
  world.runUntil([&] { return stop; }, seconds);
  return 0;
}
