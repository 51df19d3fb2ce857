#pragma once
// Prints each benchmark beside its floor measured in the same run: the console report as usual, then one line per
// benchmark with its CPU time per iteration divided by its floor's. With --benchmark_repetitions the median stands
// for a benchmark; otherwise its one run does.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.benchmark_name();
      const std::string key = run.run_type == Run::RT_Aggregate ? name.substr(0, name.rfind('_')) : name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[key] = run.GetAdjustedCPUTime();
        medians.insert(key);
      } else if (run.run_type == Run::RT_Iteration && !medians.count(key)) {
        times[key] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // One line per (benchmark, floor) pair that both ran, with the ratio.
  void printRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    for (const auto& [name, floor] : pairs) {
      const auto a = times.find(name), b = times.find(floor);
      if (a == times.end() || b == times.end() || b->second <= 0) continue;
      std::printf("%s: %.4g, %.2fx its floor %s (%.4g) [CPU time per iteration, in the unit above]\n", name.c_str(),
                  a->second, a->second / b->second, floor.c_str(), b->second);
    }
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

// main() for a benchmark program whose ratios are `pairs` of (benchmark, floor) full names.
inline int runWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kestrova::bench
