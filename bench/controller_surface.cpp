// What one surface change costs once the controller listens: the DAW sends light, display and LCD updates
// many times a second, and each one that changes the surface runs the controller's listener (transport
// history, solo pattern with a fresh strip fit, pan learning) on the loop thread. The whole input path is set
// beside its floor, the same input into a surface nobody listens to; the ratio is printed last.

#include <benchmark/benchmark.h>

#include <string>

#include "controller/controller.h"
#include "ratio_reporter.h"
#include "sim/sim_daw.h"
#include "sim/sim_loop.h"
#include "support/sim_services.h"
#include "surface/mcu.h"

namespace kestrova {
namespace {

struct World {
  SimLoop loop;
  SimDAW daw{loop};
  MCU mcu{loop, daw.port()};
  SimServices sim{loop};
  Controller controller{sim.services(loop, mcu)};

  explicit World(int tracks) {
    sim.workspace.launch("com.apple.logic10");
    controller.start();
    Project p;
    p.name = "Bench";
    std::vector<std::string> names;
    for (int n = 1; n <= tracks; ++n) {
      Project::Track t;
      t.n = n;
      t.name = "Track " + std::to_string(n);
      t.buttons = true;
      t.selected = n == 42;
      p.tracks.push_back(t);
      names.push_back("Trk" + std::to_string(n));
    }
    controller.setProject(p);
    daw.setChannels(names);
    daw.setOffset(40);
    daw.setLight(0x19, 0x7F);
    loop.advance(1);
  }
};

void BM_SurfaceChangedListener(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  for (auto _ : state) world.controller.surfaceChanged();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SurfaceChangedListener)->Arg(8)->Arg(100)->Arg(500);

// A light change through the whole input path: parse, mirror, listener.
void BM_LightChangeThroughInput(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  std::uint8_t on[] = {0x90, 0x59, 0x7F};
  std::uint8_t off[] = {0x90, 0x59, 0x00};
  bool flip = false;
  for (auto _ : state) {
    world.mcu.receive(flip ? std::span<const std::uint8_t>(on) : std::span<const std::uint8_t>(off));
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LightChangeThroughInput)->Arg(100);

// The floor: the same light changes parsed and mirrored by a surface nobody listens to.
void BM_LightChangeWithoutListener(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  world.mcu.onChange = nullptr;
  std::uint8_t on[] = {0x90, 0x59, 0x7F};
  std::uint8_t off[] = {0x90, 0x59, 0x00};
  bool flip = false;
  for (auto _ : state) {
    world.mcu.receive(flip ? std::span<const std::uint8_t>(on) : std::span<const std::uint8_t>(off));
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LightChangeWithoutListener)->Arg(100);

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  return kestrova::bench::runWithRatios(argc, argv,
                                        {{"BM_LightChangeThroughInput/100", "BM_LightChangeWithoutListener/100"}});
}
