// Accessibility calls and time per snapshot of the 64-track, 1000-region window, beside two full walks of the
// same tree: one reading every attribute the snapshot uses from every element (one call each), and the
// cheapest walk that could find the same landmarks without bounds (description and children of every element,
// then the snapshot's own reads of headers and regions). Each call can be charged a cost, spent busy.
//
//   build-bench/bench/bench_reader_snapshot [fixture.json] [cost in microseconds, default 50] [rounds, default 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reader/ax_access.h"
#include "reader/ax_logic_ax.h"
#include "sim/sim_ax_tree.h"
#include "sim/sim_loop.h"

namespace {

using namespace kestrova;
using Call = SimAXTree::Call;

const std::vector<std::string> usedAttributes = {"AXRole",     "AXDescription",      "AXTitle",    "AXHelp",
                                                 "AXValue",    "AXValueDescription", "AXPosition", "AXSize",
                                                 "AXSelected", "AXDocument"};

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Every element below the root, each attribute read by itself.
long dumpAll(Accessibility& platform, const ax::Element& element) {
  long elements = 1;
  for (const auto& name : usedAttributes) platform.copyAttributeValue(element, name);
  AXAccess access(platform);
  for (const auto& child : access.children(element)) elements += dumpAll(platform, child);
  return elements;
}

// Description and children of every element: an unbounded find.
void describeAll(AXAccess& access, const ax::Element& element) {
  access.string(element, "AXDescription");
  for (const auto& child : access.children(element)) describeAll(access, child);
}

struct Measure {
  SimAXTree::Counts calls;
  double seconds = 0;
};

Measure snapshotOnce(SimLoop& loop, SimAXTree& tree, AXLogicAX& ax) {
  tree.resetCounts();
  const auto start = std::chrono::steady_clock::now();
  bool done = false;
  ax.read([&](std::optional<Project> p) { done = p.has_value(); });
  ax.drain();
  loop.runReady();
  Measure m{tree.counts(), seconds(start)};
  if (!done) {
    std::fprintf(stderr, "the fixture window could not be read\n");
    std::exit(1);
  }
  return m;
}

void printCounts(const char* what, const SimAXTree::Counts& c) {
  std::printf("  %-34s %7ld total:", what, c.total());
  for (std::size_t k = 0; k < SimAXTree::callKinds; ++k)
    if (c.byKind[k]) std::printf(" %s %ld", SimAXTree::callName(static_cast<Call>(k)), c.byKind[k]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fixture = argc > 1 ? argv[1] : KESTROVA_TEST_DATA "/big_window.json";
  const double cost = (argc > 2 ? std::atof(argv[2]) : 50.0) * 1e-6;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  std::unique_ptr<SimAXTree> tree;
  try {
    tree = SimAXTree::fromFile(fixture);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  SimLoop loop;
  AXLogicAX ax(loop, *tree);

  // Calls, with no cost.
  const Measure snap = snapshotOnce(loop, *tree, ax);
  AXAccess access(*tree);
  tree->resetCounts();
  auto window = access.tracksWindow();
  const long elements = dumpAll(*tree, *window);
  const auto dumpCalls = tree->counts();
  tree->resetCounts();
  describeAll(access, *window);
  auto minimalCalls = tree->counts();
  // The snapshot's reads beyond its bounded find, added to the unbounded one.
  tree->resetCounts();
  access.find(*window, {"Control Bar", "Tracks time ruler", "Tracks header", "Tracks contents"});
  const auto findCalls = tree->counts();
  for (std::size_t k = 0; k < SimAXTree::callKinds; ++k)
    minimalCalls.byKind[k] += snap.calls.byKind[k] - findCalls.byKind[k];

  std::printf("fixture %s: %ld elements in the Tracks window\n", fixture.c_str(), elements);
  std::printf("accessibility calls per snapshot:\n");
  printCounts("snapshot", snap.calls);
  printCounts("full walk, every attribute", dumpCalls);
  printCounts("full walk, descriptions only", minimalCalls);
  std::printf("  ratio full walk / snapshot: %.1f (every attribute), %.1f (descriptions only)\n",
              double(dumpCalls.total()) / snap.calls.total(), double(minimalCalls.total()) / snap.calls.total());

  // Time. Each call is charged `cost` on the reader's own clock (its thread's CPU time plus the charges), so the
  // figure does not depend on how busy the machine is; one round with the cost spent busy shows the wall time.
  tree->setCostPerCall(cost, false);
  auto cpuPlusCharged = [&tree] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9 + tree->charged();
  };
  AXLogicAX timed(loop, *tree, cpuPlusCharged);
  std::vector<double> durations;
  for (int i = 0; i < rounds; ++i) {
    snapshotOnce(loop, *tree, timed);
    durations.push_back(timed.lastDuration());
  }
  std::sort(durations.begin(), durations.end());
  const double duration = durations[durations.size() / 2];
  const double floor = snap.calls.total() * cost;
  const double walkFloor = dumpCalls.total() * cost;

  tree->setCostPerCall(cost, true);
  const double wall = snapshotOnce(loop, *tree, ax).seconds;
  double load[1] = {0};
  getloadavg(load, 1);

  std::printf("snapshot time at %.0f us per call (median of %d; reader CPU time plus the charged calls):\n", cost * 1e6,
              rounds);
  std::printf("  snapshot lastDuration   %8.1f ms\n", duration * 1e3);
  std::printf("  floor, calls x cost     %8.1f ms   ratio %.3f\n", floor * 1e3, duration / floor);
  std::printf("  full walk, calls x cost %8.1f ms   ratio to snapshot %.1f\n", walkFloor * 1e3, walkFloor / duration);
  std::printf("  phases:");
  for (const auto& phase : timed.phases()) std::printf(" [%s]", phase.c_str());
  std::printf("\n  one round with the cost spent busy: %.1f ms wall (load average %.1f)\n", wall * 1e3, load[0]);
  return 0;
}
