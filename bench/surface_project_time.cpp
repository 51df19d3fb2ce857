// From joining the ports of a Mackie host that no reader serves to a full /project taken from the surface, on the
// simulated clock, for 12, 64 and 200 channels; beside it, in the same run, the time to the surface coming online
// (the handshake: the floor no project can beat). The host answers each press at once and lights the button while
// it is held, as Ardour does, and shows blank strips past its last channel; the last ten channels are named alike.
// The counters are simulated seconds; the benchmark's own time is what the whole walk costs the machine.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "sim/sim_daw.h"
#include "sim/sim_loop.h"
#include "support/sim_services.h"
#include "surface/mcu.h"

namespace kestrova {
namespace {

std::vector<SimDAW::Channel> channels(int count) {
  std::vector<SimDAW::Channel> list;
  for (int i = 1; i <= count; ++i) {
    SimDAW::Channel c;
    c.name = i > count - 10 ? "Strings " + std::string(1, static_cast<char>('A' + (i - (count - 10) - 1)))
                            : "Ch" + std::to_string(i);
    list.push_back(c);
  }
  return list;
}

struct Timing {
  double online = -1;
  double project = -1;
};

Timing walk(int count) {
  SimLoop loop;
  SimDAW daw{loop};
  MCU mcu{loop, daw.port()};
  SimServices sim{loop};
  Controller controller{sim.services(loop, mcu)};
  daw.blankEnd = true;
  daw.answersPresses = true;
  daw.setMixer(channels(count));
  Workspace::App host;
  host.midiPeer = true;
  host.name = "Some Host";
  const double joined = loop.now();
  sim.workspace.launch(host);
  controller.start();
  Timing t;
  for (double waited = 0; waited < 60; waited += 0.01) {
    loop.advance(0.01);
    if (t.online < 0 && mcu.online) t.online = loop.now() - joined;
    if (controller.project.tracks.size() == static_cast<std::size_t>(count) && !controller.strips.mapper.mapping) {
      t.project = loop.now() - joined;
      break;
    }
  }
  return t;
}

std::map<int, Timing> results;

void BM_SurfaceProject(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Timing t;
  for (auto _ : state) t = walk(count);
  results[count] = t;
  state.counters["online_s"] = t.online;
  state.counters["project_s"] = t.project;
  state.counters["ratio"] = t.online > 0 ? t.project / t.online : 0;
}
BENCHMARK(BM_SurfaceProject)->Arg(12)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [count, t] : kestrova::results)
    std::printf(
        "%d channels: full /project %.2f s after the ports joined (simulated), %.1fx the %.2f s to come "
        "online\n",
        count, t.project, t.online > 0 ? t.project / t.online : 0.0, t.online);
  benchmark::Shutdown();
  return 0;
}
