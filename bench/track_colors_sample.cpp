// Sampling track colours from a 2560 x 1440 capture of the DAW's window with 64 track icons and 1000 regions,
// against the floor of reading the whole captured buffer once. Prints the ratio at the end.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reader/track_colors.h"
#include "sim/sim_window_capture.h"
#include "sim/tracks_window.h"

namespace kestrova {
namespace {

const WindowCapture::Frame kWindow{0, 25, 2560, 1440};

struct Capture {
  TracksWindowScene scene = TracksWindowScene::arranged(64, 1000, kWindow);
  WindowCapture::Image image = SimWindowCapture::render(scene.paint(), kWindow, 2560, 1440);
};

const Capture& prepared() {
  static const Capture c;
  return c;
}

// Hands out one prepared image per capture, as the window system would.
class PreparedCapture final : public WindowCapture {
 public:
  bool preflight() const override { return true; }
  bool request() override { return true; }
  std::optional<std::vector<Window>> onScreenWindows() override {
    return std::vector<Window>{{1, TrackColors::kLogicBundleID, prepared().scene.layout.title, kWindow}};
  }
  std::optional<Image> capture(const Window&, int, int) override { return std::move(next); }
  std::optional<Image> next;
};

// The floor: every byte of the captured buffer read once, eight at a time.
void BM_ReadCaptureOnce(benchmark::State& state) {
  const auto& bytes = prepared().image.bytes;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    const std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      sum += word;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ReadCaptureOnce)->Unit(benchmark::kMillisecond);

// One whole sample after the capture has arrived: finding the window, taking over the buffer, measuring
// every region and icon. Copying the prepared image is the window system's part and is not timed.
void BM_SampleWindow(benchmark::State& state) {
  PreparedCapture source;
  std::size_t regions = 0, icons = 0;
  for (auto _ : state) {
    state.PauseTiming();
    source.next = prepared().image;
    state.ResumeTiming();
    const auto result = TrackColors::sample(source, prepared().scene.layout);
    regions = result ? result->regions.size() : 0;
    icons = result ? result->icons.size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["regions"] = static_cast<double>(regions);
  state.counters["icons"] = static_cast<double>(icons);
}
BENCHMARK(BM_SampleWindow)->Unit(benchmark::kMillisecond);

// The measuring alone, over a buffer already taken over.
void BM_MeasureRectangles(benchmark::State& state) {
  const auto pixels = TrackColors::Pixels::from(prepared().image);
  const auto& layout = prepared().scene.layout;
  const double dx = -kWindow.x, dy = -kWindow.y;
  for (auto _ : state) {
    for (const auto& r : layout.regions) {
      benchmark::DoNotOptimize(
          pixels->dominant({r.frame.x + dx + 2, r.frame.y + dy + 2, r.frame.width - 4, r.frame.height - 4}));
    }
    for (const auto& [n, square] : layout.icons) {
      benchmark::DoNotOptimize(pixels->dominant({square.x + dx, square.y + dy, square.width, square.height}));
    }
  }
}
BENCHMARK(BM_MeasureRectangles)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration, to print the ratio to the floor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark; otherwise its one run does.
    for (const auto& run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[name] = run.GetAdjustedCPUTime();
        medians.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !medians.count(name)) {
        times[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kestrova::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times;
  const auto floor = t.find("BM_ReadCaptureOnce");
  if (floor != t.end() && floor->second > 0) {
    for (const char* name : {"BM_SampleWindow", "BM_MeasureRectangles"}) {
      if (auto found = t.find(name); found != t.end()) {
        std::printf("%s: %.3f ms CPU, %.2fx reading the capture once (%.3f ms CPU); target for a sample <= 3x\n", name,
                    found->second, found->second / floor->second, floor->second);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
