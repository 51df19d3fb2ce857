// Cost of the documents the server builds on every change, and of fitting tracks to the strips, which every
// document and every surface change repeats from scratch. Each document is set beside its floor, copying the
// same finished document; the ratios are printed last.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "controller/controller.h"
#include "ratio_reporter.h"
#include "sim/memory_midi.h"
#include "sim/sim_loop.h"
#include "strips/fit.h"
#include "support/sim_services.h"
#include "surface/mcu.h"

namespace kestrova {
namespace {

Project bigProject(int count) {
  Project p;
  p.name = "Big";
  for (int n = 1; n <= count; ++n) {
    Project::Track t;
    t.n = n;
    t.name = "Audio " + std::to_string(n);
    t.buttons = n % 5 != 0;
    p.tracks.push_back(t);
    for (int r = 0; r < 4; ++r) p.regions.push_back({n, 1.0 + 8 * r, 5.0 + 8 * r, "Take", "audio", false, "3FA2D8"});
  }
  p.tracks[count / 2].selected = true;
  return p;
}

// Worst case for fitting: names that fit many offsets, so every tie-breaker is consulted.
void BM_FitAmbiguous(benchmark::State& state) {
  const Project p = bigProject(static_cast<int>(state.range(0)));
  FitContext context;
  for (int i = 0; i < 8; ++i) context.names[static_cast<std::size_t>(i)] = "Audio " + std::to_string(i + 1);
  context.project = &p;
  context.lastOffset = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fitOffset(p.tracks, context));
}
BENCHMARK(BM_FitAmbiguous)->Arg(20)->Arg(200)->Arg(1000);

struct World {
  SimLoop loop;
  MemoryMidiPort port;
  MCU mcu{loop, port};
  SimServices sim{loop};
  Controller c{sim.services(loop, mcu)};

  explicit World(int tracks) {
    c.daw = Controller::DAW::logic;
    c.project = bigProject(tracks);
    // Strips showing the selected track's bank, with its Select light lit.
    const int first = tracks / 2 - 2;
    std::vector<std::uint8_t> lcd{0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00};
    for (int i = 0; i < 8; ++i) {
      std::string cell = "Aud" + std::to_string(first + i + 1);
      cell.resize(7, ' ');
      lcd.insert(lcd.end(), cell.begin(), cell.end());
    }
    lcd.push_back(0xF7);
    mcu.receive(lcd);
    std::vector<std::uint8_t> select{0x90, 0x1A, 0x7F};
    mcu.receive(select);
    c.strips.fitting.lastOffset = first;
  }
};

void BM_Signature(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(w.c.signature());
}
BENCHMARK(BM_Signature)->Arg(20)->Arg(200);

void BM_StateDocument(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(w.c.snapshot(1));
}
BENCHMARK(BM_StateDocument)->Arg(20)->Arg(200);

void BM_ProjectDocument(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(w.c.projectSnapshot());
}
BENCHMARK(BM_ProjectDocument)->Arg(20)->Arg(200);

// The floors: copying the finished documents, the least any builder does to make the same tree of values.
void BM_CopyStateDocument(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  const boost::json::object document = w.c.snapshot(1);
  for (auto _ : state) {
    boost::json::object copy = document;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyStateDocument)->Arg(20)->Arg(200);

void BM_CopyProjectDocument(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  const boost::json::object document = w.c.projectSnapshot();
  for (auto _ : state) {
    boost::json::object copy = document;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyProjectDocument)->Arg(20)->Arg(200);

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  return kestrova::bench::runWithRatios(argc, argv,
                                        {{"BM_StateDocument/200", "BM_CopyStateDocument/200"},
                                         {"BM_ProjectDocument/200", "BM_CopyProjectDocument/200"},
                                         {"BM_StateDocument/20", "BM_CopyStateDocument/20"},
                                         {"BM_ProjectDocument/20", "BM_CopyProjectDocument/20"}});
}
