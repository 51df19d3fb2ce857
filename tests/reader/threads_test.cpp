// The reader's hand-over between its worker and the loop thread. Meant to run under ThreadSanitizer too
// (suite ReaderThreads): reads, selections and nudges run on the worker while the loop reads what the last
// snapshot left and presses menu items in the same tree.

#include <gtest/gtest.h>

#include <thread>

#include "reader/ax_logic_menu.h"
#include "reader_rig.h"

namespace kestrova {
namespace {

using test::ReaderRig;

TEST(ReaderThreads, ResultsComeBackOnTheLoopInOrderWhileTheLoopReadsTheLastSnapshot) {
  auto rig = ReaderRig::file("tracks_window.json");
  AXLogicMenu menu(*rig.tree);
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> order;
  bool offLoop = false;
  constexpr int reads = 40;
  for (int i = 0; i < reads; ++i) {
    rig.ax.read([&, i](std::optional<Project> p) {
      offLoop |= std::this_thread::get_id() != loopThread;
      if (p) order.push_back(i);
    });
    if (i % 8 == 0) rig.ax.select(1 + i % 3);
    if (i % 10 == 0) rig.ax.nudgeTempo(1, [&] { offLoop |= std::this_thread::get_id() != loopThread; });
  }
  // Meanwhile on the loop thread: the fields the controller and the debug document read, and a menu command.
  for (int i = 0; i < 200; ++i) {
    (void)rig.ax.layout();
    (void)rig.ax.phases();
    (void)rig.ax.lastDuration();
    if (auto item = menu.find("Edit", "Undo", {"History"}, false)) menu.press(*item);
    rig.loop.runReady();
  }
  rig.drain();
  EXPECT_FALSE(offLoop);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(reads));
  for (int i = 0; i < reads; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(rig.tree->pressed().size(), 200u);
  EXPECT_EQ(rig.ax.layout().regions.size(), 4u);
}

TEST(ReaderThreads, ACompletionNeverRunsAfterTheReaderIsGone) {
  SimLoop loop;
  auto tree = SimAXTree::fromFile(test::dataPath("tracks_window.json"));
  int completions = 0;
  {
    AXLogicAX ax(loop, *tree);
    for (int i = 0; i < 5; ++i) ax.read([&](std::optional<Project>) { ++completions; });
    ax.nudgeTempo(2, [&] { ++completions; });
  }  // the work under way ends, the rest is dropped, and nothing any of it hands over arrives
  loop.runReady();
  EXPECT_EQ(completions, 0);
}

}  // namespace
}  // namespace kestrova
