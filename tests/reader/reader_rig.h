#pragma once
// A window reader over a simulated element tree, on the simulated loop. Reads run on the reader's real worker;
// drain() waits for it and then runs what it handed to the loop.

#include <memory>
#include <optional>
#include <string>

#include "reader/ax_logic_ax.h"
#include "sim/sim_ax_tree.h"
#include "sim/sim_loop.h"

namespace kestrova::test {

inline std::string dataPath(const std::string& name) { return std::string(KESTROVA_TEST_DATA) + "/" + name; }

struct ReaderRig {
  explicit ReaderRig(std::unique_ptr<SimAXTree> t) : tree(std::move(t)), ax(loop, *tree, [this] { return ticks; }) {}
  static ReaderRig file(const std::string& name) { return ReaderRig(SimAXTree::fromFile(dataPath(name))); }
  static ReaderRig json(std::string_view text) { return ReaderRig(SimAXTree::fromJSON(text)); }

  void drain() {
    ax.drain();
    loop.runReady();
  }

  // One snapshot, waited for. Outer optional: whether the completion ran.
  std::optional<std::optional<Project>> read() {
    std::optional<std::optional<Project>> result;
    ax.read([&](std::optional<Project> p) { result = std::move(p); });
    drain();
    return result;
  }

  SimLoop loop;
  std::unique_ptr<SimAXTree> tree;
  double ticks = 0;  // the reader's clock: phase timings are 0.00 unless a test moves it
  AXLogicAX ax;
};

}  // namespace kestrova::test
