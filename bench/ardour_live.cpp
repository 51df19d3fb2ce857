// The Ardour reader's steady cost: this program runs the program's event loop for a number of seconds, with the
// reader following the running Ardour (session file and OSC link) or, with --no-reader, with the loop alone (the
// floor: a 1 s timer like the controller's). Run it under /usr/bin/time; bench/ardour_live_cost.sh does, beside a
// playing Ardour.
//
//   build/bench/bench_ardour_live SECONDS [--no-reader]

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/background_work.h"
#include "platform/linux/asio_loop.h"
#include "reader/ardour/ardour_reader.h"

int main(int argc, char** argv) {
  using namespace kestrova;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const bool reader = !(argc > 2 && std::strcmp(argv[2], "--no-reader") == 0);
  AsioLoop loop;
  UtilityThreads work;
  ardour::ArdourReader ardour(loop, work);
  long projects = 0;
  std::size_t tracks = 0;
  ardour.onProject = [&](Project p, std::vector<ProjectSource::Marker>) {
    ++projects;
    tracks = p.tracks.size();
  };
  if (reader) ardour.follow(true);
  auto tick = loop.every(1.0, [] {});
  loop.after(seconds, [&] { loop.stop(); });
  loop.run();
  if (reader)
    std::printf("reader: pid %ld, session %s, OSC port %d, %ld projects handed over, %zu tracks in the last\n",
                ardour.pid().value_or(-1), ardour.sessionFile().value_or("(none)").c_str(), ardour.osc().port(),
                projects, tracks);
  return reader && projects == 0 ? 1 : 0;
}
